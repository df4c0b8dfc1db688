// The app-server bridge: request round trips through the fake app-server, and the cost of
// publishing one event with 8 subscribers (draining ones, and silent ones whose 128 slots
// are full).
//
//   build/bench/bench/grellix_quarnappserver_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "quarnappserver/bridge.h"

extern char** environ;

namespace {

using grellix::base::Context;
using grellix::quarnappserver::Bridge;
using grellix::quarnappserver::BridgeOptions;
using grellix::quarnappserver::CommandConfig;
using grellix::quarnappserver::Event;
using grellix::quarnappserver::NewBridge;

std::shared_ptr<Bridge> FakeBridge() {
  BridgeOptions o;
  o.command = CommandConfig{GRELLIX_FAKE_APP_SERVER, {"app-server"}, ""};
  return NewBridge(nullptr, {}, {}, o);
}

void BM_RequestRoundTrip(benchmark::State& state) {
  auto bridge = FakeBridge();
  if (auto st = bridge->EnsureStarted(Context::Background()); !st) {
    state.SkipWithError(st.error().what().c_str());
    return;
  }
  const nlohmann::json params = {{"items", nlohmann::json::array()}, {"threadId", "thr_1"}};
  for (auto _ : state) {
    auto r = bridge->request(Context::Background(), "thread/inject_items", params);
    if (!r) {
      state.SkipWithError(r.error().what().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

void BM_RequestRoundTripConcurrent(benchmark::State& state) {
  static std::shared_ptr<Bridge> bridge;
  if (state.thread_index() == 0) {
    bridge = FakeBridge();
    (void)bridge->EnsureStarted(Context::Background());
  }
  const nlohmann::json params = nlohmann::json::object();
  for (auto _ : state) {
    auto r = bridge->request(Context::Background(), "thread/inject_items", params);
    if (!r) state.SkipWithError(r.error().what().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) bridge.reset();
}
BENCHMARK(BM_RequestRoundTripConcurrent)->Threads(4)->UseRealTime();

Event SampleEvent() {
  return Event{.source = "notification",
               .method = "item/agentMessage/delta",
               .thread_id = "thr_1",
               .turn_id = "turn_1",
               .item_id = "item_1",
               .summary = "assistant delta",
               .delta = "Hello",
               .payload = R"({"method":"item/agentMessage/delta","params":{"delta":"Hello"}})"};
}

void BM_Publish8Subscribers(benchmark::State& state) {
  auto bridge = NewBridge();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<std::jthread> readers;
  for (int i = 0; i < 8; ++i) {
    auto events = bridge->Subscribe(ctx);
    readers.emplace_back([events, ctx = ctx] {
      while (events->Receive(ctx)) {
      }
    });
  }
  const Event ev = SampleEvent();
  for (auto _ : state) bridge->publish(ev);
  state.SetItemsProcessed(state.iterations());
  cancel();
}
BENCHMARK(BM_Publish8Subscribers);

void BM_Publish8SilentSubscribers(benchmark::State& state) {
  auto bridge = NewBridge();
  std::vector<std::shared_ptr<grellix::quarnappserver::EventChannel>> subs;
  for (int i = 0; i < 8; ++i) subs.push_back(bridge->Subscribe(Context::Background()));
  const Event ev = SampleEvent();
  for (auto _ : state) bridge->publish(ev);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish8SilentSubscribers);

void BM_PublishNoSubscribers(benchmark::State& state) {
  auto bridge = NewBridge();
  const Event ev = SampleEvent();
  for (auto _ : state) bridge->publish(ev);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishNoSubscribers);

}  // namespace

BENCHMARK_MAIN();
