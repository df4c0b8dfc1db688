#include "harpoon/rewrite.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "net/url.h"

namespace grellix::harpoon {

namespace {

// Maps a JSON member name, in exact case, to the role tag that decides between targets sharing one
// URL. The transparent comparator lets a string_view be looked up without building a string.
const std::map<std::string, std::string, std::less<>>& KeyRoles() {
  static const std::map<std::string, std::string, std::less<>> kRoles = {
      {"authorization_servers", "authorization-server"},
      {"introspection_endpoint", "introspection-endpoint"},
      {"issuer", "issuer"},
      {"jwks_uri", "jwks-uri"},
      {"registration_endpoint", "registration-endpoint"},
      {"resource", "resource"},
      {"revocation_endpoint", "revocation-endpoint"},
      {"token_endpoint", "token-endpoint"},
  };
  return kRoles;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Deep documents are passed on unchanged rather than walked.
constexpr size_t kMaxDepth = 1000;

// A JSON document that keeps every number as it was written.
struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  std::string text;  // number literal, decoded string, or "true"/"false"
  std::vector<Node> items;
  std::map<std::string, Node> members;  // sorted; the last duplicate wins
};

// Builds the Node tree from parser events. stack_ holds the path of open containers above a first
// frame that marks where the root goes, and each frame remembers the latest key of its object. The
// raw pointers stay valid because a parent's items can grow only after the child above it is
// closed and its frame popped.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(Node* root) { stack_.push_back({root, {}}); }

  bool null() override { return Put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::kBool;
    n.text = v ? "true" : "false";
    return Put(std::move(n));
  }
  bool number_integer(number_integer_t v) override { return Number(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(std::to_string(v)); }
  // Keeps the literal instead of the double, so 1.50 is written back as 1.50. Integers too large
  // for 64 bits also arrive here and keep all their digits.
  bool number_float(number_float_t, const string_t& s) override { return Number(s); }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::kString;
    n.text = std::move(v);
    return Put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Node::Kind::kObject); }
  bool key(string_t& k) override {
    // The key arrives before its value, so it waits in the frame until Place uses it.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Node::Kind::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    Node* node;
    std::string key;
  };
  bool Number(std::string literal) {
    Node n;
    n.kind = Node::Kind::kNumber;
    n.text = std::move(literal);
    return Put(std::move(n));
  }
  // Places a value in the current container (or as the root) and gives its address.
  Node* Place(Node n) {
    Frame& top = stack_.back();
    // The first value becomes the root itself; later ones go into the container on top of the
    // stack.
    if (!started_) {
      started_ = true;
      *top.node = std::move(n);
      return top.node;
    }
    if (top.node->kind == Node::Kind::kArray) {
      top.node->items.push_back(std::move(n));
      return &top.node->items.back();
    }
    // A repeated key finds the existing slot and overwrites it, which is how the last duplicate
    // wins.
    Node& slot = top.node->members[top.key];
    slot = std::move(n);
    return &slot;
  }
  bool Put(Node n) { return Place(std::move(n)) != nullptr; }
  bool Open(Node::Kind kind) {
    // The stack starts with one frame, so its size here equals the depth of the container being
    // opened: the 1000th is accepted and the 1001st stops the parse. This also bounds the
    // recursion in Walk and Encode.
    if (stack_.size() > kMaxDepth) return false;
    Node n;
    n.kind = kind;
    Node* placed = Place(std::move(n));
    stack_.push_back({placed, {}});
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }
  std::vector<Frame> stack_;
  bool started_ = false;
};

bool Walk(Node& n, std::string_view hint, const urlRewriter& rw) {
  bool changed = false;
  switch (n.kind) {
    case Node::Kind::kString: {
      auto [text, ch] = rw.rewriteURLStringWithHint(n.text, hint);
      if (ch) {
        n.text = std::move(text);
        changed = true;
      }
      break;
    }
    case Node::Kind::kArray:
      // Items inherit the array's own hint, so each string under "authorization_servers" is looked
      // up with that name. Walk stands before the || so that an earlier change never skips the
      // remaining items.
      for (auto& item : n.items) changed = Walk(item, hint, rw) || changed;
      break;
    case Node::Kind::kObject:
      // The member's name replaces the outer hint. Names themselves are not rewritten.
      for (auto& [name, member] : n.members) changed = Walk(member, name, rw) || changed;
      break;
    default:
      break;
  }
  return changed;
}

// Writes compact JSON with members in sorted order, so a changed body loses its original spacing
// and member order.
void Encode(const Node& n, std::string& out) {
  switch (n.kind) {
    case Node::Kind::kNull:
      out += "null";
      break;
    case Node::Kind::kBool:
    case Node::Kind::kNumber:
      out += n.text;
      break;
    case Node::Kind::kString:
      out += base::QuoteJSON(n.text);
      break;
    case Node::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& item : n.items) {
        if (!first) out += ',';
        first = false;
        Encode(item, out);
      }
      out += ']';
      break;
    }
    case Node::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : n.members) {
        if (!first) out += ',';
        first = false;
        out += base::QuoteJSON(name);
        out += ':';
        Encode(member, out);
      }
      out += '}';
      break;
    }
  }
}

// Marks where a URL inside a header value ends. The angle brackets and quotes matter for Link,
// where the URL is enclosed; a comma or semicolon does not end it.
bool IsSpaceOrDelimiter(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '<' || c == '>' ||
         c == '"' || c == '\'';
}

}  // namespace

urlRewriter::urlRewriter(const std::vector<Target>& targets) {
  for (const auto& t : targets) {
    if (!t.BaseURL) continue;
    auto scheme = LowerASCII(t.BaseURL->scheme());
    if (scheme != "http" && scheme != "https") continue;
    auto key = normalizedURLKey(&*t.BaseURL);
    if (!key) continue;
    // Targets sharing a key are kept in the order given, which makes the first one the default
    // choice.
    targets_by_url_[*key].push_back(t);
  }
}

// The whole text must be one absolute http or https URL with a host; otherwise it is returned
// unchanged with false.
std::pair<std::string, bool> urlRewriter::rewriteURLStringWithHint(std::string_view text,
                                                                   std::string_view hint) const {
  std::pair<std::string, bool> unchanged{std::string(text), false};
  if (text.empty() || targets_by_url_.empty()) return unchanged;
  auto parsed = net::ParseUrl(text);
  if (!parsed) return unchanged;
  Url u = std::move(*parsed);
  auto scheme = LowerASCII(u.scheme());
  if ((scheme != "http" && scheme != "https") || !u.has_authority() || u.encoded_host().empty()) {
    return unchanged;
  }
  auto key = normalizedURLKey(&u);
  if (!key) return unchanged;
  auto it = targets_by_url_.find(*key);
  if (it == targets_by_url_.end() || it->second.empty()) return unchanged;
  const Target* chosen = &it->second.front();
  // With targets tagged "resource" and "token-endpoint" at one URL, the hint "token_endpoint"
  // picks the second. An unknown or empty hint, or a role that no target carries, leaves the
  // first.
  if (auto role = KeyRoles().find(hint); role != KeyRoles().end()) {
    for (const auto& t : it->second) {
      bool has = false;
      for (const auto& tag : t.Tags) has = has || normalizeToken(tag) == role->second;
      if (has) {
        chosen = &t;
        break;
      }
    }
  }
  return {"harpoon://" + chosen->Label, true};
}

std::pair<std::string, bool> transformJSONBody(std::string_view body, const urlRewriter* rw) {
  std::pair<std::string, bool> unchanged{std::string(body), false};
  if (body.empty() || rw == nullptr || rw->empty()) return unchanged;
  Node root;
  TreeBuilder builder(&root);
  bool ok = false;
  try {
    // The final true demands that nothing follow the document, so trailing text makes the parse
    // fail and the body pass through.
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &builder,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return unchanged;
  // Without a replacement the original bytes are returned, not a re-encoded copy.
  if (!Walk(root, "", *rw)) return unchanged;
  std::string out;
  out.reserve(body.size());
  Encode(root, out);
  return {std::move(out), true};
}

std::pair<std::string, bool> rewriteHeaderValue(std::string_view value, const urlRewriter* rw) {
  if (value.empty() || rw == nullptr) return {std::string(value), false};
  std::string out;
  bool changed = false;
  size_t i = 0;
  while (i < value.size()) {
    size_t a = value.find("http://", i);
    size_t b = value.find("https://", i);
    size_t start = std::min(a, b);
    if (start == std::string_view::npos) break;
    size_t prefix = start == b ? 8 : 7;
    size_t end = start + prefix;
    while (end < value.size() && !IsSpaceOrDelimiter(value[end])) ++end;
    out.append(value.substr(i, start - i));
    if (end == start + prefix) {  // the pattern needs at least one character after "//"
      out.append(value.substr(start, prefix));
      // Moving past the bare prefix guarantees progress, so the loop ends.
      i = end;
      continue;
    }
    auto [text, ch] = rw->rewriteURLStringWithHint(value.substr(start, end - start), "");
    out += text;
    changed = changed || ch;
    i = end;
  }
  out.append(value.substr(std::min(i, value.size())));
  if (!changed) return {std::string(value), false};
  return {std::move(out), true};
}

// Null headers give an empty map, and a null rewriter copies the values as they are.
std::pair<base::HeaderMap, bool> transformHeaders(const base::HeaderMap* headers,
                                                  const urlRewriter* rw) {
  base::HeaderMap out;
  if (headers == nullptr) return {out, false};
  bool changed = false;
  for (const auto& [name, values] : headers->Raw()) {
    if (values.empty()) continue;
    auto canonical = base::CanonicalHeaderKey(name);
    bool rewrite =
        canonical == "Location" || canonical == "Link" || canonical == "Content-Location";
    // The canonical form serves only for the comparison; the output keeps the name as it was
    // spelled.
    auto& dst = out.Raw()[name];
    for (const auto& v : values) {
      if (!rewrite) {
        dst.push_back(v);
        continue;
      }
      auto [nv, ch] = rewriteHeaderValue(v, rw);
      changed = changed || ch;
      dst.push_back(std::move(nv));
    }
  }
  return {std::move(out), changed};
}

}  // namespace grellix::harpoon
