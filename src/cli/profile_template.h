// The small text-template language of the profile samples.
//
//   auto t = profileTemplate::Parse(text, {"Name", "On"});
//   std::string out = t->Execute({{"Name", profileTemplate::Value::Text("a\"b")},
//                                 {"On", profileTemplate::Value::Flag(true)}}).value();
//
// Actions: {{.Field}} (the value as it stands; a flag prints true or false), {{q .Field}}
// (the text double-quoted with Go's %q escapes, which YAML reads back unchanged), and
// {{if .Field}} ... {{else}} ... {{end}} (a non-empty text or a true flag). A line that holds
// only an if, else or end tag leaves no line behind. A field that is not declared, an unknown
// action or an unbalanced block is a parse error. Nothing is HTML-escaped.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grellix::cli {

class profileTemplate {
 public:
  struct Value {
    std::string text;
    bool is_flag = false;
    bool flag = false;
    static Value Text(std::string s) { return Value{std::move(s), false, false}; }
    static Value Flag(bool b) { return Value{"", true, b}; }
  };
  using Data = std::map<std::string, Value, std::less<>>;

  // Errors name the line: "line 3: unknown field .Foo".
  static base::Result<std::unique_ptr<profileTemplate>> Parse(
      std::string_view text, const std::vector<std::string>& fields);
  // Errors: a declared field missing from data, q of a flag.
  base::Result<std::string> Execute(const Data& data) const;

  struct node;
  ~profileTemplate();

 private:
  profileTemplate() = default;
  std::vector<node> nodes_;
};

}  // namespace grellix::cli
