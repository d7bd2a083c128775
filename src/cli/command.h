// The command line, parsed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarn {

struct Command {
  enum class Kind { create, extract, list, test, help, version };
  Kind kind;
  // The whole argument list after the program name: the command letter, the archive name and
  // the operands (files and switches for create, new names for extract).
  std::vector<std::string> arguments;
  // a -p: the archive is written in format 2.
  bool segmented = false;

  // For create, extract and list.
  const std::string& archive() const { return arguments[1]; }
  std::span<const std::string> operands() const {
    return std::span<const std::string>(arguments).subspan(2);
  }
};

// Accepts `arguments` (without the program name) as a command, or returns none, for which the
// usage text is due. "--help" or "-h" alone asks for the usage text, "--version" alone for the
// version line. Otherwise the rules, in order: a command and an archive name; a command of
// exactly one character, a, x, l or t; for a, -p before the archive name asks for format 2 and is
// taken out of the arguments, and at least one argument must follow the archive name; an archive
// name that does not begin with a hyphen.
std::optional<Command> parseCommand(std::vector<std::string> arguments);

}  // namespace tarn
