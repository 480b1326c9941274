/*
 * Turns the client's condition texts into one SQL filter. Each text is cut into tokens, then a
 * recursive-descent parser checks their order and writes the SQL as it goes, from its own
 * keywords, column spellings and the recognised operators. Literals never enter the SQL: they go
 * to a parameter list whose order matches the placeholder numbers. A fault at any stage throws, so
 * no partial filter is returned.
 */
#include "LogConditions.h"

#include <array>
#include <cctype>
#include <optional>
#include "pv/TextFunc.h"

namespace pv {
namespace {
enum class Tok { kWord, kString, kNumber, kLParen, kRParen, kOp, kEnd };

struct Token {
  Tok kind;
  std::string text;  // a word as written, a string's value, a number's text, an operator
  size_t pos;
};

// The cast matters: the character functions are undefined for negative values, which a plain char
// may hold for non-ASCII bytes.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Positions are counted from 0 inside and reported from 1.
[[noreturn]] void Refuse(const std::string& reason, size_t pos) {
  throw LogConditionError(reason + " at position " + std::to_string(pos + 1));
}

std::vector<Token> Tokenize(std::string_view text) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    const size_t start = i;
    if (c == '\'') {
      std::string value;
      ++i;
      for (;;) {
        if (i >= text.size()) Refuse("unclosed quote", start);
        // Two quotes in a row stand for one and the text goes on; a single one ends it. So 'it''s'
        // yields the value it's.
        if (text[i] == '\'') {
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            value.push_back('\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value.push_back(text[i++]);
      }
      tokens.push_back({Tok::kString, std::move(value), start});
      continue;
    }
    // A sign belongs to the number only when a digit or a dot follows directly. Thus -5 is one
    // token, while the first dash of -- matches nothing here and is refused further down.
    const bool signed_number = (c == '-' || c == '+') && i + 1 < text.size() &&
                               (std::isdigit(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '.');
    if (std::isdigit(static_cast<unsigned char>(c)) || signed_number ||
        (c == '.' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
      if (signed_number) ++i;
      size_t digits = 0;
      bool dot = false;
      while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] == '.' && !dot))) {
        if (text[i] == '.') dot = true;
        else ++digits;
        ++i;
      }
      if (digits == 0) Refuse("malformed number", start);
      // Without this, 12abc would be split into a number and a word.
      if (i < text.size() && IsWordChar(text[i])) Refuse("malformed number", start);
      tokens.push_back({Tok::kNumber, std::string(text.substr(start, i - start)), start});
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      while (i < text.size() && IsWordChar(text[i])) ++i;
      tokens.push_back({Tok::kWord, std::string(text.substr(start, i - start)), start});
      continue;
    }
    if (c == '(' || c == ')') {
      tokens.push_back({c == '(' ? Tok::kLParen : Tok::kRParen, std::string(1, c), start});
      ++i;
      continue;
    }
    // The two-character operators come first, since the first match wins: otherwise <= would be
    // read as < followed by =.
    static constexpr std::array<std::string_view, 6> kOps = {"<=", ">=", "<>", "=", "<", ">"};
    bool matched = false;
    for (auto op : kOps) {
      if (text.substr(i).starts_with(op)) {
        tokens.push_back({Tok::kOp, std::string(op), start});
        i += op.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      if (c == ';') Refuse("statement separator not allowed", start);
      if (c == '-' || c == '/') Refuse("comment or arithmetic not allowed", start);
      Refuse("unexpected character", start);
    }
  }
  // The end token lets the parser peek without a bounds check. The parser refuses when it takes
  // this token, so it never steps past it.
  tokens.push_back({Tok::kEnd, "", text.size()});
  return tokens;
}

constexpr std::array<std::string_view, 4> kColumns = {"LogID", "LogTime", "DataType", "LogContents"};

class Parser {
 public:
  Parser(std::vector<Token> tokens, size_t first_param) : tokens_(std::move(tokens)), next_param_(first_param) {}

  // One condition must use up all tokens; whatever is left over, such as the second word in a
  // missing AND, is refused. The result is moved out, so a parser serves for one call.
  SqlFilter Parse() {
    Condition(0);
    if (Peek().kind != Tok::kEnd) {
      if (Peek().kind == Tok::kRParen) Refuse("unmatched ')'", Peek().pos);
      Refuse("unexpected '" + Peek().text + "'", Peek().pos);
    }
    return std::move(out_);
  }

 private:
  const Token& Peek() const { return tokens_[pos_]; }
  const Token& Take() { return tokens_[pos_++]; }
  bool PeekWord(std::string_view word) const { return Peek().kind == Tok::kWord && EqualsNoCase(Peek().text, word); }

  // OR is handled here and AND one level down, so AND binds tighter, as it does in SQL. The output
  // therefore keeps the meaning without added parentheses.
  void Condition(int depth) {
    Term(depth);
    while (PeekWord("or")) {
      Take();
      out_.where += " OR ";
      Term(depth);
    }
  }

  void Term(int depth) {
    Factor(depth);
    while (PeekWord("and")) {
      Take();
      out_.where += " AND ";
      Factor(depth);
    }
  }

  // Both NOT and an opening parenthesis add a level, so a long chain of NOTs is bounded too. The
  // check comes before any descent: 15 levels pass and the 16th is refused, which also limits this
  // parser's own recursion.
  void Factor(int depth) {
    if (depth > kMaxConditionNesting) Refuse("nesting deeper than " + std::to_string(kMaxConditionNesting), Peek().pos);
    if (PeekWord("not")) {
      Take();
      out_.where += "NOT ";
      Factor(depth + 1);
      return;
    }
    if (Peek().kind == Tok::kLParen) {
      const size_t open = Take().pos;
      out_.where += "(";
      Condition(depth + 1);
      if (Peek().kind != Tok::kRParen) Refuse("unclosed parenthesis", open);
      Take();
      out_.where += ")";
      return;
    }
    Comparison();
  }

  // The token references stay valid throughout because the token list does not change after
  // construction. Each token is checked before the next is taken.
  void Comparison() {
    const Token& column = Take();
    if (column.kind == Tok::kEnd) Refuse("condition ends where a column is expected", column.pos);
    if (column.kind != Tok::kWord) Refuse("a column name is expected", column.pos);
    std::optional<std::string_view> name;
    // Keeps the table's spelling, not the client's: logid is written to the SQL as LogID.
    for (auto c : kColumns)
      if (EqualsNoCase(c, column.text)) name = c;
    if (!name) Refuse("unknown column '" + column.text + "'", column.pos);
    if (++comparisons_ > kMaxComparisons) Refuse("more than " + std::to_string(kMaxComparisons) + " comparisons", column.pos);

    std::string op;
    const Token& token = Take();
    if (token.kind == Tok::kOp) {
      op = token.text;
    } else if (token.kind == Tok::kWord && EqualsNoCase(token.text, "like")) {
      op = "LIKE";
    } else if (token.kind == Tok::kWord && EqualsNoCase(token.text, "not") && PeekWord("like")) {
      Take();
      op = "NOT LIKE";
    } else {
      Refuse("an operator is expected after " + std::string(*name), token.pos);
    }

    const Token& literal = Take();
    if (literal.kind != Tok::kString && literal.kind != Tok::kNumber) Refuse("a quoted text or a number is expected", literal.pos);
    // The number and the list grow together, so with a first number of 3 the first literal here is
    // bound to ?3 and the next to ?4.
    out_.where += std::string(*name) + " " + op + " ?" + std::to_string(next_param_++);
    out_.params.push_back(literal.text);
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  size_t next_param_;
  size_t comparisons_ = 0;
  SqlFilter out_;
};

}  // namespace

SqlFilter ParseLogCondition(std::string_view text, size_t first_param) {
  if (text.size() > kMaxConditionLength)
    throw LogConditionError("longer than " + std::to_string(kMaxConditionLength) + " bytes");
  // The tokenizer would refuse a NUL outside quotes, but inside a quoted text it would pass into
  // the value.
  if (text.find('\0') != std::string_view::npos) throw LogConditionError("holds a NUL character");
  auto tokens = Tokenize(text);
  // A blank text yields the end token alone.
  if (tokens.size() == 1) throw LogConditionError("empty condition");
  return Parser(std::move(tokens), first_param).Parse();
}

SqlFilter BuildLogFilter(const Json& arg) {
  SqlFilter filter;
  if (!arg.is_object()) return filter;
  const Json* conditions = TJSONFunc::GetValue(arg, "SQLConditions");
  if (!conditions || conditions->is_null()) return filter;
  if (!conditions->is_array()) throw LogConditionError("SQLConditions: not an array");
  if (conditions->size() > kMaxConditions)
    throw LogConditionError("SQLConditions: more than " + std::to_string(kMaxConditions) + " conditions");
  for (size_t i = 0; i < conditions->size(); ++i) {
    const Json& element = (*conditions)[i];
    const std::string where = "SQLConditions[" + std::to_string(i) + "]: ";
    if (!element.is_string()) throw LogConditionError(where + "not a text");
    SqlFilter one;
    try {
      // Numbering goes on from the parameters gathered so far: if the first condition had two
      // literals, the second starts at ?3. The texts can then be joined without renumbering.
      one = ParseLogCondition(element.get_ref<const std::string&>(), filter.params.size() + 1);
    } catch (const LogConditionError& e) {
      throw LogConditionError(where + e.what());
    }
    if (!filter.where.empty()) filter.where += " AND ";
    // The parentheses keep an OR inside its own element: a OR b joined with c must become (a OR b)
    // AND (c), not a OR (b AND c).
    filter.where += "(" + one.where + ")";
    for (auto& p : one.params) filter.params.push_back(std::move(p));
  }
  return filter;
}

}  // namespace pv
