// Helpers of the language tests: the deliverable's registration, the arguments a
// printf-style text takes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pv {

// Registers the deliverable's messages as the deliverable does when it starts
// (defined by each deliverable's test).
void RegisterDeliverableMessages();

// The arguments that a printf-style text takes, in argument order, each as
// "<number>:<length modifier and conversion>" ("1:s", "2:d"); "%i" counts as "%d".
// A text that mixes numbered and unnumbered placeholders, or takes one argument
// as two kinds, gets an entry "invalid" that no usable text has.
inline std::vector<std::string> ArgumentsOf(std::string_view text) {
  std::map<int, std::string> kinds;
  bool numbered = false, unnumbered = false, invalid = false;
  int next = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (++i < text.size() && text[i] == '%') continue;
    int argument = next;
    size_t digits = i;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits > i && digits < text.size() && text[digits] == '$') {
      argument = std::stoi(std::string(text.substr(i, digits - i)));
      numbered = true;
      i = digits + 1;
    } else {
      unnumbered = true;
      ++next;
    }
    while (i < text.size() && std::strchr("-+ #0123456789.", text[i])) ++i;  // flags, width, precision
    const size_t start = i;
    while (i < text.size() && std::strchr("hlLqjzt", text[i])) ++i;
    if (i >= text.size()) {
      invalid = true;
      break;
    }
    std::string kind(text.substr(start, i - start + 1));
    if (kind.back() == 'i') kind.back() = 'd';
    const auto [it, added] = kinds.emplace(argument, kind);
    if (!added && it->second != kind) invalid = true;
  }
  std::vector<std::string> arguments;
  for (const auto& [argument, kind] : kinds) arguments.push_back(std::to_string(argument) + ":" + kind);
  if (invalid || (numbered && unnumbered)) arguments.push_back("invalid");
  return arguments;
}

// What `body` returns when run in a child process of its own, so that a library it
// loads starts afresh, with the environment the body sets; "child failed" when
// the child ends otherwise.
inline std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::string text = body();
    const bool written = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

}  // namespace pv
