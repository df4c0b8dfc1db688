/*
 * Keeps providers as nodes of a graph and builds them when their values are asked for. Graph::Add
 * files a provider's offers as slots pointing at its node; Resolver passes a lookup to the graph,
 * which finds the slot, builds the node if it is still idle and casts the value to the offered
 * type. A provider receives a Resolver on the same graph, so asking for an input recurses into
 * Build. callers_ and building_ are stacks pushed and popped around those calls, used for error
 * texts and cycle reports.
 */
#include "di/container.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "di/internal/graph.h"

namespace grellix::di {

std::string TypeName(std::type_index type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return type.name();
  std::string out(demangled);
  std::free(demangled);
  return out;
}

std::string Describe(const Key& key) {
  if (key.name.empty()) return TypeName(key.type);
  return fmt::format("{}[name=\"{}\"]", TypeName(key.type), key.name);
}

std::string DescribeGroup(const Key& key) {
  return fmt::format("group \"{}\" of {}", key.name, TypeName(key.type));
}

std::shared_ptr<di::Lifecycle> Resolver::Lifecycle() { return graph_.Lifecycle(); }

base::Result<Erased> Resolver::Resolve(const Key& key, bool optional) {
  return graph_.Resolve(key, optional);
}

base::Result<std::vector<Erased>> Resolver::ResolveGroup(const Key& key) {
  return graph_.ResolveGroup(key);
}

namespace internal {

// The first offer is the value's own type; interfaces added with As come after it and stay out of
// the label. Outputs of type T and of type U named "x" give T, U[name="x"].
std::string ProviderLabel(const std::vector<OutputSpec>& outputs) {
  std::string label;
  for (const auto& out : outputs) {
    if (out.offers.empty()) continue;
    if (!label.empty()) label += ", ";
    const Offer& own = out.offers.front();
    label += own.group ? DescribeGroup(own.key) : Describe(own.key);
  }
  return label;
}

Option MakeOption(OptionData data) {
  return Option(std::make_shared<const OptionData>(std::move(data)));
}

base::Status Graph::Add(ProviderSpec spec, std::string module) {
  if (spec.error) return base::Fail(*spec.error);
  const size_t index = nodes_.size();
  // Check every key first so a refused provider leaves nothing behind.
  for (const auto& out : spec.outputs) {
    for (const auto& offer : out.offers) {
      // Group keys may repeat, since a group collects several providers; a plain key has one
      // owner.
      if (offer.group) continue;
      if (auto it = values_.find(offer.key); it != values_.end()) {
        return base::Fail(base::Error::Errorf("di: {} already provided by {}", Describe(offer.key),
                                              nodes_[it->second.node].spec.label));
      }
    }
  }
  for (size_t o = 0; o < spec.outputs.size(); ++o) {
    const auto& offers = spec.outputs[o].offers;
    for (size_t f = 0; f < offers.size(); ++f) {
      // Offers of one output differ just in the last index, so they lead to the same built value.
      Slot slot{index, o, f};
      if (offers[f].group) {
        groups_[offers[f].key].push_back(slot);
      } else {
        values_.emplace(offers[f].key, slot);
      }
    }
  }
  Node node;
  if (spec.ready) {
    // A ready value skips the constructor: Supply sets no build function, and kBuilt keeps Build
    // from calling one.
    node.values = *spec.ready;
    node.state = State::kBuilt;
  }
  node.spec = std::move(spec);
  node.module = std::move(module);
  nodes_.push_back(std::move(node));
  return base::Ok();
}

// The cast may move the pointer when the interface is not the first base, so the erased pointer
// cannot be reused as it is.
Erased Graph::Cast(const Slot& slot, const Erased& value) const {
  const Offer& offer = nodes_[slot.node].spec.outputs[slot.output].offers[slot.offer];
  if (!offer.cast || value == nullptr) return value;
  return offer.cast(value);
}

base::Error Graph::Missing(const Key& key) const {
  std::string text = "di: missing dependency " + Describe(key);
  if (!callers_.empty()) text += " (needed by " + callers_.back() + ")";
  return base::Error::New(std::move(text), base::ErrorKind::kNotFound);
}

// A node goes from idle to building to built or failed. A failed node repeats its stored error and
// is not run again.
base::Status Graph::Build(size_t index) {
  switch (nodes_[index].state) {
    case State::kBuilt:
      return base::Ok();
    case State::kFailed:
      return base::Fail(*nodes_[index].error);
    case State::kBuilding: {
      std::string chain;
      bool in_cycle = false;
      // Nodes before the first match led to the cycle but are not in it. With X, A, B on the stack
      // and A requested again, the text is A -> B -> A.
      for (size_t n : building_) {
        if (n == index) in_cycle = true;
        if (in_cycle) chain += nodes_[n].spec.label + " -> ";
      }
      chain += nodes_[index].spec.label;
      return base::Fail(base::Error::New("di: cycle detected: " + chain));
    }
    case State::kIdle:
      break;
  }
  // Set before the constructor runs, so a request for this node from within its own build lands in
  // the kBuilding case instead of recursing forever.
  nodes_[index].state = State::kBuilding;
  building_.push_back(index);
  callers_.push_back(nodes_[index].spec.label);
  const auto t0 = std::chrono::steady_clock::now();
  Resolver r(*this);
  auto built = nodes_[index].spec.build(r);
  const auto runtime = std::chrono::steady_clock::now() - t0;
  callers_.pop_back();
  building_.pop_back();

  Node& node = nodes_[index];
  // Resolve and ResolveGroup index values by output, so a short list would be read out of range.
  if (built && built->size() != node.spec.outputs.size()) {
    built = base::Fail(base::Error::New("di: provider gave the wrong number of outputs"));
  }
  if (!built) {
    node.state = State::kFailed;
    node.error = built.error();
    log_(ConstructorRun{node.spec.label, node.module,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(runtime),
                        built.error()});
    return base::Fail(built.error());
  }
  node.values = std::move(*built);
  node.state = State::kBuilt;
  // Inputs first built during the call logged their own runs already, and their time is included
  // in this one.
  log_(ConstructorRun{node.spec.label, node.module,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(runtime), std::nullopt});
  return base::Ok();
}

base::Result<Erased> Graph::Resolve(const Key& key, bool optional) {
  auto it = values_.find(key);
  if (it == values_.end()) {
    // Absence is a success holding null here; a provider that fails is still an error below.
    if (optional) return Erased();
    return base::Fail(Missing(key));
  }
  const Slot slot = it->second;
  if (auto st = Build(slot.node); !st) return base::Fail(st.error());
  const auto& values = nodes_[slot.node].values[slot.output];
  return Cast(slot, values.empty() ? Erased() : values.front());
}

base::Result<std::vector<Erased>> Graph::ResolveGroup(const Key& key) {
  std::vector<Erased> members;
  auto it = groups_.find(key);
  if (it == groups_.end()) return members;
  const std::vector<Slot> slots = it->second;
  // Slots come in registration order and their lists are joined, so {a}, {b, c}, {d} yields a, b,
  // c, d. The first failing provider ends the lookup with its error.
  for (const Slot& slot : slots) {
    if (auto st = Build(slot.node); !st) return base::Fail(st.error());
    for (const auto& v : nodes_[slot.node].values[slot.output]) members.push_back(Cast(slot, v));
  }
  return members;
}

base::Status Graph::Call(const std::string& label,
                         const std::function<base::Status(Resolver&)>& fn) {
  // The label names the action in a missing dependency error. An action is no node, so building_
  // is left alone.
  callers_.push_back(label);
  Resolver r(*this);
  auto st = fn(r);
  callers_.pop_back();
  return st;
}

base::Result<std::shared_ptr<EventLogger>> Graph::CallLogger(
    const std::string& label,
    const std::function<base::Result<std::shared_ptr<EventLogger>>(Resolver&)>& fn) {
  callers_.push_back(label);
  Resolver r(*this);
  auto logger = fn(r);
  callers_.pop_back();
  return logger;
}

std::string Graph::CurrentCaller() const { return callers_.empty() ? "" : callers_.back(); }

}  // namespace internal

Option Module(std::string name, std::vector<Option> options) {
  internal::OptionData data;
  data.kind = internal::OptionData::Kind::kModule;
  data.module_name = std::move(name);
  data.children = std::move(options);
  return internal::MakeOption(std::move(data));
}

Option Error(base::Error err) {
  internal::OptionData data;
  data.kind = internal::OptionData::Kind::kError;
  data.error = std::move(err);
  return internal::MakeOption(std::move(data));
}

Option StartTimeout(std::chrono::nanoseconds budget) {
  internal::OptionData data;
  data.kind = internal::OptionData::Kind::kStartTimeout;
  // Shares the field with StopTimeout; kind tells the two budgets apart.
  data.timeout = budget;
  return internal::MakeOption(std::move(data));
}

Option StopTimeout(std::chrono::nanoseconds budget) {
  internal::OptionData data;
  data.kind = internal::OptionData::Kind::kStopTimeout;
  data.timeout = budget;
  return internal::MakeOption(std::move(data));
}

Option WithExit(std::function<void(int)> exit) {
  internal::OptionData data;
  data.kind = internal::OptionData::Kind::kExit;
  data.exit = std::move(exit);
  return internal::MakeOption(std::move(data));
}

Option WithSignalSource(std::shared_ptr<SignalSource> source) {
  internal::OptionData data;
  data.kind = internal::OptionData::Kind::kSignalSource;
  data.signals = std::move(source);
  return internal::MakeOption(std::move(data));
}

}  // namespace grellix::di
