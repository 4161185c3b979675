/*
 * Starts a test program with posix_spawn and talks to it through two pipes, one to its standard
 * input and one from its standard output. PosixChild owns the process id and the parent's pipe
 * ends, and gives them up in Finish, which the destructor also calls.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_program.h"

extern char** environ;

namespace quobel::update::testing {
namespace {

class PosixChild final : public ChildProgram {
 public:
  PosixChild(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  ~PosixChild() override { Finish(); }

  std::string ReadLine() override {
    // Reading byte by byte leaves whatever follows the line end in the pipe for the next call.
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  int Finish() override {
    // A negative pid marks a finished child, so the destructor's call after an explicit Finish
    // closes nothing twice.
    if (pid_ < 0) return status_;
    ::close(in_);
    // The output is drained before the wait because a child blocked on a full pipe could not exit.
    char buf[4096];
    while (::read(out_, buf, sizeof buf) > 0) {
    }
    ::close(out_);
    int st = 0;
    // Death by a signal gives -1, as does a failed wait.
    status_ = ::waitpid(pid_, &st, 0) == pid_ && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_;
  int in_;
  int out_;
  int status_ = -1;
};

}  // namespace

std::unique_ptr<ChildProgram> ChildProgram::Start(const std::filesystem::path& exe,
                                                  const std::vector<std::string>& args) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own input open and not see it end. The copies made by dup2 lack the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string path = exe.string();
  // These pointers refer into path and args, which must stay unchanged until the spawn.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (err != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  return std::make_unique<PosixChild>(pid, in[1], out[0]);
}

}  // namespace quobel::update::testing
