/*
 * Keeps a table of named options and writes parsed values through the pointers registered with
 * them. String and Bool fill the table and set defaults, so they must run before Parse, which
 * looks names up through find. Usage reads the same table. An option holds either a text or a flag
 * pointer, and the non-null one decides how it is parsed and printed.
 */
#include "cli/flag_set.h"

#include <algorithm>
#include <optional>

namespace quobel::cli {
namespace {

std::optional<bool> parseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

void FlagSet::String(const std::string& name, std::string* target, const std::string& def,
                     const std::string& help) {
  *target = def;
  // The null flag pointer marks this as a text option; def is kept only for the usage text.
  options_.push_back(Option{name, help, target, nullptr, def});
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& help) {
  *target = def;
  options_.push_back(Option{name, help, nullptr, target, def ? "true" : "false"});
}

// The pointer refers into options_, so registering another option may invalidate it. With
// duplicate names the first one registered is found.
FlagSet::Option* FlagSet::find(const std::string& name) {
  auto it = std::find_if(options_.begin(), options_.end(),
                         [&](const Option& o) { return o.name == name; });
  return it == options_.end() ? nullptr : &*it;
}

// Values are stored as they are met: a repeated option keeps its last value, and those set before
// an error stay set.
FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult r;
  auto fail = [&r](std::string error) {
    r.result = Result::Error;
    r.error = std::move(error);
    return r;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    // Consumed before the "--" test, so "--" itself is not in rest, whereas "-" or a plain word
    // stays as its first element.
    ++i;
    size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (hyphens == 2 && arg.size() == 2) break;  // "--"
    std::string name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::optional<std::string> value;
    // Only the first '=' splits: "-auth-token=a=b" gives the value "a=b", and "-log=" gives an
    // empty value, which differs from none.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Option* opt = find(name);
    if (opt == nullptr) {
      // Tested only after the lookup fails, so a registered "h" or "help" takes precedence.
      if (name == "help" || name == "h") {
        r.result = Result::Help;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (opt->flag != nullptr) {
      // A switch never takes the next argument: "-gui false" turns it on, and parsing then stops
      // at "false".
      if (!value) {
        *opt->flag = true;
        continue;
      }
      std::optional<bool> b = parseBool(*value);
      if (!b)
        return fail("invalid boolean value " + quoted(*value) + " for -" + name + ": parse error");
      *opt->flag = *b;
      continue;
    }
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, even with a leading hyphen.
      value = args[i++];
    }
    *opt->text = *value;
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::Usage() const {
  std::vector<const Option*> sorted;
  // Sorting pointers leaves options_ in registration order.
  for (const Option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out;
  for (const Option* o : sorted) {
    out += "  -" + o->name;
    if (o->text != nullptr) out += " string";
    out += "\n    \t" + o->help;
    if (o->text != nullptr && !o->def.empty()) out += " (default " + quoted(o->def) + ")";
    if (o->flag != nullptr && o->def == "true") out += " (default true)";
    out += "\n";
  }
  return out;
}

}  // namespace quobel::cli
