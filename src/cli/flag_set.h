#pragma once

#include <string>
#include <vector>

namespace quobel::cli {

// Command-line options in the usual form: one or two leading hyphens,
// `-name value` or `-name=value`, switches as `-name` or `-name=false`.
// Parsing stops at the first argument that is not an option ("-" is none) and
// after "--". `-h` and `-help` ask for the usage text unless defined.
// Targets are pointers that must outlive the set; single-threaded use.
class FlagSet {
 public:
  enum class Result { Ok, Help, Error };
  struct ParseResult {
    Result result = Result::Ok;
    std::string error;              // set with Result::Error
    std::vector<std::string> rest;  // the arguments after the options
  };

  // Registers an option and stores its default in *target.
  void String(const std::string& name, std::string* target, const std::string& def,
              const std::string& help);
  void Bool(const std::string& name, bool* target, bool def, const std::string& help);

  ParseResult Parse(const std::vector<std::string>& args);

  // One entry per option, sorted by name: the name (and "string" for a text
  // option), then the help text with the default where it is not empty or off.
  std::string Usage() const;

 private:
  struct Option {
    std::string name;
    std::string help;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string def;
  };

  Option* find(const std::string& name);

  std::vector<Option> options_;
};

}  // namespace quobel::cli
