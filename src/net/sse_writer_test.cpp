/*
 * Checks the exact bytes that SseWriter sends, using a ResponseRecorder in place of a connection,
 * and that SetHeaders fills in only missing headers.
 */
#include "net/sse_writer.h"

#include <gtest/gtest.h>

namespace grellix::net {
namespace {

TEST(SseWriterTest, FramesAndFlushes) {
  ResponseRecorder rec;
  SseWriter::SetHeaders(rec);
  SseWriter sse(rec);
  ASSERT_TRUE(sse.WriteEvent("log", "{\"seq\":7}", "7"));
  EXPECT_TRUE(rec.Flushed());
  ASSERT_TRUE(sse.WriteComment("ping"));
  // The empty event and the default id leave out their lines, and the CRLF counts as one break.
  ASSERT_TRUE(sse.WriteEvent("", "a\nb\r\nc"));
  EXPECT_EQ(rec.Body(),
            "event: log\nid: 7\ndata: {\"seq\":7}\n\n"
            ": ping\n\n"
            "data: a\ndata: b\ndata: c\n\n");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.SentHeaders().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.SentHeaders().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(rec.SentHeaders().Get("Connection"), "keep-alive");
}

TEST(SseWriterTest, FieldsCannotBeInjected) {
  // The injected fields stay inside the event and id values, and the empty data still gives its
  // line.
  EXPECT_EQ(SseWriter::FormatEvent("log\ndata: x", "", "1\r\nevent: y"),
            "event: logdata: x\nid: 1event: y\ndata: \n\n");
}

TEST(SseWriterTest, KeepsHeadersTheHandlerSet) {
  ResponseRecorder rec;
  rec.Headers().Set("Content-Type", "text/event-stream; charset=utf-8");
  SseWriter::SetHeaders(rec);
  EXPECT_EQ(rec.Headers().Get("Content-Type"), "text/event-stream; charset=utf-8");
}

}  // namespace
}  // namespace grellix::net
