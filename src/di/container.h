// Options of the application container: modules, supplied values, lazy providers, start-up
// actions. An App (di/app.h) assembles them.
//
// A provider is a function of a Resolver that gives a std::shared_ptr<T> (or a Result of one).
// It asks for its inputs in its documented order; each input is built on first use, once:
//
//   di::Option HealthModule() {
//     return di::Module("health", {
//         di::ProvideNamed("admin_mux", newAdminMux),
//         di::Provide([](di::Resolver& r) -> base::Result<std::shared_ptr<Service>> {
//           auto cfg = r.Get<HealthConfig>();
//           if (!cfg) return base::Fail(cfg.error());
//           auto mux = r.Get<ServeMux>("admin_mux");
//           if (!mux) return base::Fail(mux.error());
//           return NewService(*cfg, *mux, r.Lifecycle());
//         }),
//         di::Invoke(startHealth, "startHealth"),
//     });
//   }
//
// Keys are (type, name) in one key space shared by all modules. A group is the ordered list
// of the values its providers give, in registration order; a group provider may give a
// std::vector, which is flattened into the group. A provider may give a std::tuple of several
// outputs (ProvideRecord), each optionally named or grouped; asking for any one builds all.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "di/event.h"
#include "di/lifecycle.h"

namespace grellix::di {

struct Key {
  std::type_index type;
  std::string name;

  friend bool operator==(const Key&, const Key&) = default;
  friend bool operator<(const Key& a, const Key& b) {
    if (a.type != b.type) return a.type < b.type;
    return a.name < b.name;
  }
};

// Readable type names for events and errors ("grellix::health::Service").
std::string TypeName(std::type_index type);
// "T" or "T[name=\"admin_mux\"]".
std::string Describe(const Key& key);
// "group \"mcp_transport_providers\" of T".
std::string DescribeGroup(const Key& key);

using Erased = std::shared_ptr<void>;

class Resolver;
class Option;
class SignalSource;

namespace internal {

class Graph;

struct Offer {
  Key key;
  bool group = false;
  // Null: the value as built; else turns it into the offered type (As<I>).
  std::function<Erased(const Erased&)> cast;
};

struct OutputSpec {
  std::vector<Offer> offers;
};

struct ProviderSpec {
  std::string label;
  std::vector<OutputSpec> outputs;
  // One list per output: one value for a plain output, any number for a flattened group.
  std::function<base::Result<std::vector<std::vector<Erased>>>(Resolver&)> build;
  // Supplied values are ready at registration.
  std::optional<std::vector<std::vector<Erased>>> ready;
  std::optional<base::Error> error;  // a broken registration
};

struct OptionData {
  enum class Kind {
    kProvide,
    kInvoke,
    kError,
    kLogger,
    kModule,
    kStartTimeout,
    kStopTimeout,
    kExit,
    kSignalSource,
  };
  Kind kind = Kind::kProvide;
  ProviderSpec provider;
  std::string label;
  std::function<base::Status(Resolver&)> invoke;
  std::function<base::Result<std::shared_ptr<EventLogger>>(Resolver&)> logger;
  std::optional<base::Error> error;
  std::string module_name;
  std::vector<Option> children;
  std::chrono::nanoseconds timeout{};
  std::function<void(int)> exit;
  std::shared_ptr<SignalSource> signals;
};

}  // namespace internal

// One option of an App: a plain value; options compose.
class Option {
 public:
  explicit Option(std::shared_ptr<const internal::OptionData> data) : data_(std::move(data)) {}
  const internal::OptionData& Data() const { return *data_; }

 private:
  std::shared_ptr<const internal::OptionData> data_;
};

// Hands a provider or start-up action its inputs. Only valid while it runs.
class Resolver {
 public:
  // The value under (T, name); an error when nothing provides it or its provider fails.
  template <class T>
  base::Result<std::shared_ptr<T>> Get(std::string_view name = {}) {
    auto v = Resolve(KeyOf<T>(name), false);
    if (!v) return base::Fail(v.error());
    return std::static_pointer_cast<T>(*v);
  }
  // As Get, but null when nothing provides it.
  template <class T>
  base::Result<std::shared_ptr<T>> Optional(std::string_view name = {}) {
    auto v = Resolve(KeyOf<T>(name), true);
    if (!v) return base::Fail(v.error());
    return std::static_pointer_cast<T>(*v);
  }
  // The members of a group in registration order (empty when none).
  template <class T>
  base::Result<std::vector<std::shared_ptr<T>>> Group(std::string_view name) {
    auto v = ResolveGroup(KeyOf<T>(name));
    if (!v) return base::Fail(v.error());
    std::vector<std::shared_ptr<T>> out;
    out.reserve(v->size());
    for (auto& e : *v) out.push_back(std::static_pointer_cast<T>(e));
    return out;
  }
  std::shared_ptr<di::Lifecycle> Lifecycle();

 private:
  friend class internal::Graph;
  explicit Resolver(internal::Graph& graph) : graph_(graph) {}

  template <class T>
  static Key KeyOf(std::string_view name) {
    return Key{std::type_index(typeid(std::remove_cv_t<T>)), std::string(name)};
  }
  base::Result<Erased> Resolve(const Key& key, bool optional);
  base::Result<std::vector<Erased>> ResolveGroup(const Key& key);

  internal::Graph& graph_;
};

// Also offer the value under interface I (same object, same name or group).
template <class I>
struct AsInterface {};
template <class I>
constexpr AsInterface<I> As() {
  return {};
}

// How one output of a record provider is offered.
struct OutTag {
  bool group = false;
  std::string name;
};
inline OutTag Unnamed() { return {}; }
inline OutTag Named(std::string name) { return {false, std::move(name)}; }
inline OutTag Grouped(std::string group) { return {true, std::move(group)}; }

namespace internal {

template <class T>
struct SharedPtrTraits : std::false_type {};
template <class T>
struct SharedPtrTraits<std::shared_ptr<T>> : std::true_type {
  using element = T;
};

template <class T>
struct VectorTraits : std::false_type {};
template <class T>
struct VectorTraits<std::vector<std::shared_ptr<T>>> : std::true_type {
  using element = T;
};

template <class T>
struct TupleTraits : std::false_type {};
template <class... Ts>
struct TupleTraits<std::tuple<std::shared_ptr<Ts>...>> : std::true_type {
  static constexpr size_t size = sizeof...(Ts);
};

template <class T>
struct ResultTraits {
  using value = T;
};
template <class T>
struct ResultTraits<tl::expected<T, base::Error>> {
  using value = T;
};

template <class F>
decltype(auto) CallWith(F& f, Resolver& r) {
  if constexpr (std::is_invocable_v<F&, Resolver&>) {
    return f(r);
  } else {
    return f();
  }
}
template <class F>
using CallResult = std::decay_t<decltype(CallWith(std::declval<F&>(), std::declval<Resolver&>()))>;
template <class F>
using CallValue = typename ResultTraits<CallResult<F>>::value;

template <class V, class R>
base::Result<V> AsResult(R&& r) {
  if constexpr (std::is_same_v<std::decay_t<R>, base::Result<V>>) {
    return std::forward<R>(r);
  } else {
    return V(std::forward<R>(r));
  }
}

template <class T>
Erased Erase(const std::shared_ptr<T>& p) {
  return std::const_pointer_cast<std::remove_cv_t<T>>(p);
}

template <class T>
Key KeyFor(std::string name) {
  return Key{std::type_index(typeid(std::remove_cv_t<T>)), std::move(name)};
}

template <class T, class I>
Offer InterfaceOffer(const std::string& name, bool group) {
  static_assert(std::is_convertible_v<T*, I*>, "As<I>: the value must be an I");
  return Offer{KeyFor<I>(name), group, [](const Erased& e) -> Erased {
                 return std::static_pointer_cast<std::remove_cv_t<I>>(
                     std::static_pointer_cast<std::remove_cv_t<T>>(e));
               }};
}

template <class T, class... Is>
OutputSpec SingleOutput(const std::string& name, bool group, AsInterface<Is>...) {
  OutputSpec out;
  out.offers.push_back(Offer{KeyFor<T>(name), group, nullptr});
  (out.offers.push_back(InterfaceOffer<T, Is>(name, group)), ...);
  return out;
}

std::string ProviderLabel(const std::vector<OutputSpec>& outputs);
Option MakeOption(OptionData data);

template <class F, class... Is>
Option ProvideSingle(std::string name, bool group, F f, AsInterface<Is>... as) {
  using V = CallValue<F>;
  OptionData data;
  data.kind = OptionData::Kind::kProvide;
  if constexpr (SharedPtrTraits<V>::value) {
    using T = typename SharedPtrTraits<V>::element;
    data.provider.outputs.push_back(SingleOutput<T>(name, group, as...));
    data.provider.build =
        [f = std::move(f)](Resolver& r) mutable -> base::Result<std::vector<std::vector<Erased>>> {
      auto v = AsResult<V>(CallWith(f, r));
      if (!v) return base::Fail(v.error());
      return std::vector<std::vector<Erased>>{{Erase(*v)}};
    };
  } else if constexpr (VectorTraits<V>::value) {
    using T = typename VectorTraits<V>::element;
    data.provider.outputs.push_back(SingleOutput<T>(name, group, as...));
    if (!group) {
      data.provider.error =
          base::Error::New("di: only a group provider may give a list of " +
                           TypeName(std::type_index(typeid(std::remove_cv_t<T>))));
    }
    data.provider.build =
        [f = std::move(f)](Resolver& r) mutable -> base::Result<std::vector<std::vector<Erased>>> {
      auto v = AsResult<V>(CallWith(f, r));
      if (!v) return base::Fail(v.error());
      std::vector<Erased> members;
      members.reserve(v->size());
      for (auto& p : *v) members.push_back(Erase(p));
      return std::vector<std::vector<Erased>>{std::move(members)};
    };
  } else {
    static_assert(SharedPtrTraits<V>::value || VectorTraits<V>::value,
                  "a provider gives std::shared_ptr<T> (or a list of them for a group), "
                  "optionally as base::Result");
  }
  data.provider.label = ProviderLabel(data.provider.outputs);
  return MakeOption(std::move(data));
}

template <class Tuple, size_t... Is>
std::vector<OutputSpec> RecordOutputs(const std::vector<OutTag>& tags, std::index_sequence<Is...>) {
  std::vector<OutputSpec> outs;
  (outs.push_back(SingleOutput<typename std::tuple_element_t<Is, Tuple>::element_type>(
       tags[Is].name, tags[Is].group)),
   ...);
  return outs;
}

}  // namespace internal

// A named group of options; its start-up actions run together, in module order.
Option Module(std::string name, std::vector<Option> options);

// A ready value under (T, name).
template <class T, class... Is>
Option Supply(std::shared_ptr<T> value, std::string name = {}, AsInterface<Is>... as) {
  internal::OptionData data;
  data.kind = internal::OptionData::Kind::kProvide;
  data.provider.outputs.push_back(internal::SingleOutput<T>(name, false, as...));
  data.provider.ready = std::vector<std::vector<Erased>>{{internal::Erase(value)}};
  data.provider.label = "supplied " + internal::ProviderLabel(data.provider.outputs);
  return internal::MakeOption(std::move(data));
}
template <class T, class I, class... Is>
Option Supply(std::shared_ptr<T> value, AsInterface<I> as, AsInterface<Is>... more) {
  return Supply(std::move(value), std::string(), as, more...);
}

// A lazy constructor; F is called with a Resolver& (or nothing) and gives std::shared_ptr<T>
// or base::Result<std::shared_ptr<T>>.
template <class F, class... Is>
Option Provide(F f, AsInterface<Is>... as) {
  return internal::ProvideSingle(std::string(), false, std::move(f), as...);
}
template <class F, class... Is>
Option ProvideNamed(std::string name, F f, AsInterface<Is>... as) {
  return internal::ProvideSingle(std::move(name), false, std::move(f), as...);
}
// A member of a group; F may also give a std::vector of members, flattened into the group.
template <class F, class... Is>
Option ProvideGroup(std::string group, F f, AsInterface<Is>... as) {
  return internal::ProvideSingle(std::move(group), true, std::move(f), as...);
}

// A constructor of several outputs: F gives std::tuple<std::shared_ptr<Ts>...> (or a Result of
// one); tags say how each output is offered (none: all unnamed).
template <class F>
Option ProvideRecord(F f, std::vector<OutTag> tags = {}) {
  using V = internal::CallValue<F>;
  static_assert(internal::TupleTraits<V>::value,
                "a record provider gives std::tuple<std::shared_ptr<Ts>...>");
  constexpr size_t n = std::tuple_size_v<V>;
  internal::OptionData data;
  data.kind = internal::OptionData::Kind::kProvide;
  if (tags.empty()) tags.resize(n);
  if (tags.size() != n) {
    data.provider.error = base::Error::Errorf(
        "di: record provider gives {} outputs but {} tags were given", n, tags.size());
    tags.resize(n);
  }
  data.provider.outputs = internal::RecordOutputs<V>(tags, std::make_index_sequence<n>());
  data.provider.build =
      [f = std::move(f)](Resolver& r) mutable -> base::Result<std::vector<std::vector<Erased>>> {
    auto v = internal::AsResult<V>(internal::CallWith(f, r));
    if (!v) return base::Fail(v.error());
    std::vector<std::vector<Erased>> outs;
    std::apply([&](auto&... p) { (outs.push_back({internal::Erase(p)}), ...); }, *v);
    return outs;
  };
  data.provider.label = internal::ProviderLabel(data.provider.outputs);
  return internal::MakeOption(std::move(data));
}

// A start-up action: F is called with a Resolver& (or nothing) and gives base::Status or
// nothing. Actions run after the event logger is built, module by module.
template <class F>
Option Invoke(F f, std::string label = "start-up action") {
  internal::OptionData data;
  data.kind = internal::OptionData::Kind::kInvoke;
  data.label = std::move(label);
  data.invoke = [f = std::move(f)](Resolver& r) mutable -> base::Status {
    if constexpr (std::is_void_v<internal::CallResult<F>>) {
      internal::CallWith(f, r);
      return base::Ok();
    } else {
      return internal::CallWith(f, r);
    }
  };
  return internal::MakeOption(std::move(data));
}

// Makes the build fail with err.
Option Error(base::Error err);

// The event logger; F gives std::shared_ptr<L> (or a Result of one) with L an EventLogger.
// Built before any start-up action; events before it are replayed to it.
template <class F>
Option WithLogger(F f, std::string label = "event logger") {
  using V = internal::CallValue<F>;
  static_assert(internal::SharedPtrTraits<V>::value, "a logger constructor gives a shared_ptr");
  using L = typename internal::SharedPtrTraits<V>::element;
  static_assert(std::is_convertible_v<L*, EventLogger*>, "the logger must be an EventLogger");
  internal::OptionData data;
  data.kind = internal::OptionData::Kind::kLogger;
  data.label = std::move(label);
  data.logger =
      [f = std::move(f)](Resolver& r) mutable -> base::Result<std::shared_ptr<EventLogger>> {
    auto v = internal::AsResult<V>(internal::CallWith(f, r));
    if (!v) return base::Fail(v.error());
    return std::shared_ptr<EventLogger>(*v);
  };
  return internal::MakeOption(std::move(data));
}

// Budgets of App::Run (15 s each by default).
Option StartTimeout(std::chrono::nanoseconds budget);
Option StopTimeout(std::chrono::nanoseconds budget);
// How the process ends from inside the container (default: flush stdio, then _Exit).
Option WithExit(std::function<void(int)> exit);
// Where stop signals come from (default: sigwait on SIGINT and SIGTERM).
Option WithSignalSource(std::shared_ptr<SignalSource> source);

}  // namespace grellix::di
