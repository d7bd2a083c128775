/*
 * Checks the argument list step by step and returns none at the first broken rule, so that each
 * later index into it is in bounds.
 */
#include "cli/command.h"

namespace tarn {

std::optional<Command> parseCommand(std::vector<std::string> arguments) {
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    return Command{Command::Kind::help, std::move(arguments)};
  }
  if (arguments.size() == 1 && arguments[0] == "--version") {
    return Command{Command::Kind::version, std::move(arguments)};
  }
  if (arguments.size() < 2 || arguments[0].size() != 1) return std::nullopt;
  Command::Kind kind;
  switch (arguments[0][0]) {
    case 'a':
      kind = Command::Kind::create;
      break;
    case 'x':
      kind = Command::Kind::extract;
      break;
    case 'l':
      kind = Command::Kind::list;
      break;
    case 't':
      kind = Command::Kind::test;
      break;
    default:
      return std::nullopt;
  }
  bool segmented = false;
  if (kind == Command::Kind::create && arguments[1] == "-p") {
    segmented = true;
    // Moves the archive name to index 1, where archive() reads it: "a -p x f" becomes "a x f".
    arguments.erase(arguments.begin() + 1);
  }
  // Counted after the erase, so "a -p x", three arguments at first, is down to two and refused.
  if (kind == Command::Kind::create && arguments.size() < 3) return std::nullopt;
  if (arguments[1].starts_with('-')) return std::nullopt;
  return Command{kind, std::move(arguments), segmented};
}

}  // namespace tarn
