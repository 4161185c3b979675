/*
 * Exercises RequestBuffer as a bounded store of captured requests: adding numbers each record and
 * drops the oldest once the buffer is full, while GetAll and GetByID hand back copies. A fixed
 * clock makes IDs predictable, since an ID is the local time to the second, an underscore and the
 * sequence number. Records go in either through Add or through TryCaptureHTTPRequest, which parses
 * raw bytes first. The last test runs writers and a reader at once.
 */
#include "inspect/request_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "inspect/request_capture.h"
#include "inspect_test_support.h"

namespace quobel::inspect {
namespace {

using testing::AsBytes;
using testing::FixedClock;
using ::testing::IsEmpty;
using testing::LocalTimePoint;

const entity::Tunnel kHttpTunnel{"example.com:80", "HTTP", "127.0.0.1:8080"};

// Skips the parser, for tests that need only a record to Add.
CapturedRequest request(std::string url) {
  CapturedRequest r;
  r.Method = "GET";
  r.URL = std::move(url);
  return r;
}

// The sequence number after the last "_".
uint64_t seqOf(const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); }

TEST(FormatID, LocalTimeDigitsThenSequence) {
  EXPECT_EQ(formatID(7, LocalTimePoint(2024, 3, 5, 15, 4, 5)), "20240305150405_7");
  EXPECT_EQ(formatID(123456, LocalTimePoint(1999, 12, 31, 0, 0, 9)), "19991231000009_123456");
  // With no time given, only the shape can be checked.
  EXPECT_TRUE(std::regex_match(formatID(1), std::regex(R"(\d{14}_1)")));
}

class RequestBufferTest : public ::testing::Test {
 protected:
  // IDs from this buffer start with 20240102030405, so tests can name a record by its sequence
  // number.
  RequestBuffer buffer_{MaxCapturedRequests, FixedClock(LocalTimePoint(2024, 1, 2, 3, 4, 5))};
};

TEST_F(RequestBufferTest, EmptyBufferGivesEmptyList) {
  EXPECT_THAT(buffer_.GetAll(), IsEmpty());
  EXPECT_FALSE(buffer_.GetByID("20240102030405_1").has_value());
}

TEST_F(RequestBufferTest, HundredAndFirstCaptureDropsTheOldest) {
  // Each capture logs a line; this keeps 101 of them out of the test output.
  testing::ScopedLogCapture quiet;
  for (int i = 1; i <= 101; ++i) {
    TryCaptureHTTPRequest(AsBytes("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n"), kHttpTunnel,
                          buffer_);
  }
  const auto all = buffer_.GetAll();
  ASSERT_EQ(all.size(), MaxCapturedRequests);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Number 1 was dropped, so index 0 holds 2 and index 99 holds 101.
    EXPECT_EQ(seqOf(all[i].ID), i + 2);
    EXPECT_EQ(all[i].URL, "/" + std::to_string(i + 2));
  }
  EXPECT_FALSE(buffer_.GetByID("20240102030405_1").has_value());
  const auto second = buffer_.GetByID("20240102030405_2");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->URL, "/2");
}

TEST_F(RequestBufferTest, ClearKeepsTheSequence) {
  for (int i = 0; i < 3; ++i) buffer_.Add(request("/old"));
  buffer_.Clear();
  EXPECT_THAT(buffer_.GetAll(), IsEmpty());
  EXPECT_FALSE(buffer_.GetByID("20240102030405_3").has_value());

  buffer_.Add(request("/new"));
  const auto all = buffer_.GetAll();
  ASSERT_EQ(all.size(), 1u);
  // The old records took numbers 1 to 3, so going on at 4 means an ID handed out before Clear is
  // not reused.
  EXPECT_EQ(all[0].ID, "20240102030405_4");
}

TEST_F(RequestBufferTest, GetByIDNeedsTheExactID) {
  buffer_.Add(request("/a"));
  EXPECT_TRUE(buffer_.GetByID("20240102030405_1").has_value());
  EXPECT_FALSE(buffer_.GetByID("20240102030405_1 ").has_value());
  EXPECT_FALSE(buffer_.GetByID("20240102030405_").has_value());
  EXPECT_FALSE(buffer_.GetByID("").has_value());
}

TEST_F(RequestBufferTest, CopiesShareTheBytesAndLeaveTheStoreAlone) {
  const std::string raw = "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi";
  TryCaptureHTTPRequest(AsBytes(raw), kHttpTunnel, buffer_);
  auto first = buffer_.GetAll();
  const auto second = buffer_.GetByID(first.at(0).ID);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(first[0].RawRequest.SharesBufferWith(second->RawRequest));

  // The edits touch only the caller's copy; a fresh GetAll must still show the stored values.
  first[0].URL = "/changed";
  first[0].Headers["X-Added"] = {"1"};
  const auto again = buffer_.GetAll();
  EXPECT_EQ(again.at(0).URL, "/");
  EXPECT_EQ(again[0].Headers.count("X-Added"), 0u);
}

TEST(RequestBufferConcurrency, CapturesAndReadsFromManyThreads) {
  testing::ScopedLogCapture quiet;
  RequestBuffer buffer(10);
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 200;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&buffer] {
      for (int i = 0; i < kPerWriter; ++i) {
        TryCaptureHTTPRequest(AsBytes("GET /x HTTP/1.1\r\n\r\n"), kHttpTunnel, buffer);
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      for (const auto& r : buffer.GetAll()) {
        ASSERT_EQ(r.URL, "/x");
        buffer.GetByID(r.ID);
      }
    }
  });
  for (auto& t : threads) t.join();
  // Set only after the writers have joined, so the reader goes on reading until the last write is
  // in.
  done = true;
  reader.join();

  const auto all = buffer.GetAll();
  ASSERT_EQ(all.size(), 10u);
  // The last ten sequence numbers, in order: no number lost or given twice.
  for (std::size_t i = 0; i < all.size(); ++i) {
    // 4 * 200 captures are numbered 1 to 800, so the ten left are 791 to 800.
    EXPECT_EQ(seqOf(all[i].ID), kWriters * kPerWriter - 9 + i);
  }
}

}  // namespace
}  // namespace quobel::inspect
