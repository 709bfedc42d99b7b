// Option value types beyond the plain variables: a comma-separated list, a
// choice among fixed texts, and a pair of tag delimiters. Each is both the
// option's variable and its Value; readers use the typed accessors.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace nb::config {

// A list of texts given as "a,b,c". Empty items are dropped; a value with no
// item left is refused with "empty list". Setting replaces the whole list.
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}
  base::Status Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& Items() const { return items_; }
  bool Contains(std::string_view item) const;

 private:
  std::vector<std::string> items_;
};

// One of a fixed set of texts, each mapped to an integer. A text outside the
// set is refused with "value not allowed".
class StringChoose final : public Value {
 public:
  // The default and the others all map to 0.
  static StringChoose Make(std::string def, const std::vector<std::string>& others);
  // A default that is not a key is a programming error: the process stops
  // with "Invalid StringChoose map default option [<default>]".
  static StringChoose WithMap(std::map<std::string, int> choices, std::string def);

  base::Status Set(std::string_view text) override;
  std::string String() const override { return choice_; }
  int Int() const { return choices_.at(choice_); }
  bool Is(std::string_view text) const { return choice_ == text; }

 private:
  StringChoose(std::map<std::string, int> choices, std::string def)
      : choices_(choices.begin(), choices.end()), choice_(std::move(def)) {}
  std::map<std::string, int, std::less<>> choices_;
  std::string choice_;
};

// At most two delimiter characters (between a tag's name and value, and
// between tags); shorter values are padded with blanks on the right. Longer
// ones are refused with "too many delimiters provided".
class Delimiters final : public Value {
 public:
  explicit Delimiters(std::string def) : text_(std::move(def)) {}
  base::Status Set(std::string_view text) override;
  std::string String() const override { return text_; }
  char NameValue() const { return text_[0]; }
  char BetweenTags() const { return text_[1]; }

 private:
  std::string text_;
};

}  // namespace nb::config
