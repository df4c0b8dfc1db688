// Server-sent event streams: the reader over a body that hands the input out in chunk sizes
// the fuzzer picks (the first bytes of the input), so line endings split across reads are
// covered.
//
// Invariants: the reader ends (end of stream or an error) within a bounded number of events,
// and every event's data stays within the reader's limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "net/client.h"
#include "net/sse_reader.h"

namespace {

class ChunkedBody : public grellix::net::BodyReader {
 public:
  ChunkedBody(std::string_view data, std::vector<size_t> chunks)
      : data_(data), chunks_(std::move(chunks)) {}

  grellix::base::Result<size_t> Read(const grellix::base::Context&, std::span<char> buf) override {
    if (pos_ >= data_.size()) return grellix::base::Fail(grellix::net::EndOfStream());
    size_t want = chunks_.empty() ? data_.size() : chunks_[next_++ % chunks_.size()];
    size_t n = std::min({want, buf.size(), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::vector<size_t> chunks_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Layout: one byte n (0-7), n chunk sizes of one byte each (0 read as 1), one byte picking
  // the line limit, then the stream.
  if (size < 2) return 0;
  size_t n = data[0] % 8;
  if (size < 2 + n) return 0;
  std::vector<size_t> chunks;
  for (size_t i = 0; i < n; ++i) chunks.push_back(std::max<size_t>(1, data[1 + i]));
  const size_t max_line = data[1 + n] & 1 ? 64 : (16 << 20);
  std::string_view stream(reinterpret_cast<const char*>(data) + 2 + n, size - 2 - n);

  ChunkedBody body(stream, std::move(chunks));
  grellix::net::SseReader reader(body, max_line);
  auto ctx = grellix::base::Context::Background();
  // Every event needs at least one blank line, so there are never more events than bytes.
  for (size_t i = 0; i <= stream.size() + 1; ++i) {
    auto ev = reader.Next(ctx);
    if (!ev) return 0;
    if (ev->data.size() > max_line) std::abort();
  }
  std::abort();  // the reader never ended
}
