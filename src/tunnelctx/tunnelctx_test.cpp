#include "tunnelctx/tunnelctx.h"

#include <gtest/gtest.h>

namespace grellix::tunnelctx {
namespace {

using base::Context;

TEST(TunnelCtxTest, EmptyValuesAndRepeatsKeepTheSameContext) {
  Context root = Context::Background();
  EXPECT_TRUE(ContextWithRequestID(root, "").Same(root));
  EXPECT_TRUE(ContextWithSessionID(root, "").Same(root));
  EXPECT_TRUE(ContextWithShardToken(root, "").Same(root));
  EXPECT_TRUE(ContextWithChannel(root, types::Channel()).Same(root));
  EXPECT_TRUE(ContextWithControlPlaneCommandRequestID(root, {}).Same(root));
  EXPECT_TRUE(ContextWithTunnelServiceRequestID(root, {}).Same(root));
  EXPECT_TRUE(ContextWithRPCRequestID(root, std::nullopt).Same(root));

  Context first = ContextWithRequestID(root, "req-1");
  EXPECT_FALSE(first.Same(root));
  EXPECT_TRUE(ContextWithRequestID(first, "req-1").Same(first));
  // The parent is untouched.
  EXPECT_FALSE(RequestIDFromContext(root));
  EXPECT_EQ(RequestIDFromContext(first), "req-1");
}

TEST(TunnelCtxTest, FieldsAccumulateAndReplace) {
  Context ctx = ContextWithSessionID(Context::Background(), "sess");
  ctx = ContextWithRequestID(ctx, "req-1");
  ctx = ContextWithControlPlaneCommandRequestID(ctx, types::ControlPlaneRequestID("cp-1"));
  ctx = ContextWithTunnelServiceRequestID(ctx, types::TunnelServiceRequestID("ts-1"));
  ctx = ContextWithShardToken(ctx, "shard");
  ctx = ContextWithChannel(ctx, types::Channel("main"));
  ctx = ContextWithRPCRequestID(ctx, RPCRequestID{int64_t{7}});

  EXPECT_EQ(SessionIDFromContext(ctx), "sess");
  EXPECT_EQ(RequestIDFromContext(ctx), "req-1");
  EXPECT_EQ(ControlPlaneCommandRequestIDFromContext(ctx)->String(), "cp-1");
  EXPECT_EQ(TunnelServiceRequestIDFromContext(ctx)->String(), "ts-1");
  EXPECT_EQ(ShardTokenFromContext(ctx), "shard");
  EXPECT_EQ(RPCRequestIDFromContext(ctx), RPCRequestID{int64_t{7}});

  Context replaced = ContextWithRequestID(ctx, "req-2");
  EXPECT_EQ(RequestIDFromContext(replaced), "req-2");
  EXPECT_EQ(RequestIDFromContext(ctx), "req-1");
  EXPECT_EQ(SessionIDFromContext(replaced), "sess");

  Context text_id = ContextWithRPCRequestID(ctx, RPCRequestID{std::string("7")});
  EXPECT_EQ(RPCRequestIDFromContext(text_id), RPCRequestID{std::string("7")});
  // An empty text id is still an id.
  EXPECT_EQ(RPCRequestIDFromContext(ContextWithRPCRequestID(ctx, RPCRequestID{std::string()})),
            RPCRequestID{std::string()});
}

TEST(TunnelCtxTest, LookupsWithoutIdentifiers) {
  EXPECT_FALSE(RequestIDFromContext(Context()));
  EXPECT_FALSE(RequestIDFromContext(Context::Background()));
  EXPECT_FALSE(RPCRequestIDFromContext(Context::Background()));
  Context only_session = ContextWithSessionID(Context(), "s");
  EXPECT_TRUE(only_session);
  EXPECT_FALSE(RequestIDFromContext(only_session));
  EXPECT_FALSE(ShardTokenFromContext(only_session));
  // A nil context reads as Background.
  EXPECT_TRUE(ContextWithRequestID(Context(), "").Same(Context::Background()));
}

TEST(TunnelCtxTest, CancellationStillReachesChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  Context child = ContextWithRequestID(parent, "r");
  cancel();
  EXPECT_TRUE(child.Done());
}

}  // namespace
}  // namespace grellix::tunnelctx
