/*
 * Turns a source that can be opened at any offset into a buffered reader that survives broken
 * reads. Bytes go from the source's ByteReader through Retry, which reopens at its own position,
 * into the Reader's buffer and on to the caller. Retry's position counts bytes delivered to the
 * Reader, while the Reader's counts bytes consumed, so the two differ by what is still buffered.
 * seek_to and read_element build on this, moving the reader or reading a whole body from where it
 * stands.
 */
#include "media/reader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

#include "net/text.h"

namespace media {

namespace {

void do_sleep(const Sleep& sleep, std::chrono::milliseconds d) {
  if (sleep)
    sleep(d);
  else
    std::this_thread::sleep_for(d);
}

}  // namespace

// ---- Retry ----

Retry::Retry(SourcePtr source, std::unique_ptr<ByteReader> inner, std::uint64_t position, Sleep sleep)
    : source_(std::move(source)), inner_(std::move(inner)), position_(position), sleep_(std::move(sleep)) {}

base::Result<void> Retry::reopen() {
  retries_ += 1;
  // The wait grows with the count: 400, 800, then 1200 ms.
  do_sleep(sleep_, kRetryStep * retries_);
  auto opened = source_->open(position_);
  // A failed open ends the read with its error at once; inner_ stays as it was.
  if (!opened) return opened.error();
  inner_ = std::move(*opened);
  return {};
}

base::Result<std::size_t> Retry::read(std::span<std::uint8_t> buf) {
  for (;;) {
    auto r = inner_->read(buf);
    if (!r) {
      // An interrupted read is repeated at once and does not count as an attempt.
      if (r.error().kind == base::ErrorKind::Interrupted) continue;
      if (retries_ >= kRetryAttempts) return r.error();
    } else if (*r == 0) {
      if (buf.empty()) return std::size_t{0};
      if (retries_ >= kRetryAttempts) return std::size_t{0};
      // Zero bytes are a true end only when the size is unknown or has been reached. Short of a
      // known size, the stream broke off early and is reopened.
      auto total = source_->size();
      if (!total || position_ >= *total) return std::size_t{0};
    } else {
      std::size_t n = std::min(*r, buf.size());
      position_ += n;
      // The limit is on failures in a row, so any progress restores all three attempts.
      retries_ = 0;
      return n;
    }
    if (auto re = reopen(); !re) return re.error();
  }
}

// ---- Reader ----

Reader::Reader(SourcePtr source, std::uint64_t position, std::unique_ptr<Retry> retry, Sleep sleep)
    : source_(std::move(source)), position_(position), retry_(std::move(retry)), sleep_(std::move(sleep)) {}

// Called only with the buffer used up, since it overwrites from the start. The buffer is allocated
// on the first call, so a reader that never needs it costs no 256 KiB.
base::Result<std::size_t> Reader::fill() {
  if (buf_.size() != kReadAhead) buf_.resize(kReadAhead);
  for (;;) {
    auto r = retry_->read(std::span(buf_));
    if (!r) {
      if (r.error().kind == base::ErrorKind::Interrupted) continue;
      return r.error();
    }
    start_ = 0;
    end_ = *r;
    return *r;
  }
}

base::Result<std::uint8_t> Reader::read_byte() {
  if (start_ == end_) {
    auto r = fill();
    if (!r) return r.error();
    if (*r == 0) return base::eof_error();
  }
  position_ += 1;
  return buf_[start_++];
}

base::Result<void> Reader::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (start_ < end_) {
      std::size_t n = std::min(end_ - start_, out.size() - done);
      std::memcpy(out.data() + done, buf_.data() + start_, n);
      start_ += n;
      done += n;
      position_ += n;
      continue;
    }
    std::size_t want = out.size() - done;
    // Reading 300000 bytes with 100 buffered copies those and asks Retry for 299900 directly. If
    // 65536 arrive, 234364 remain, which is below the read-ahead size and goes through the buffer.
    if (want >= kReadAhead) {
      // Large reads bypass the buffer.
      auto r = retry_->read(out.subspan(done));
      if (!r) {
        if (r.error().kind == base::ErrorKind::Interrupted) continue;
        return r.error();
      }
      if (*r == 0) return base::eof_error();
      done += *r;
      position_ += *r;
      continue;
    }
    auto r = fill();
    if (!r) return r.error();
    if (*r == 0) return base::eof_error();
  }
  return {};
}

base::Result<std::uint64_t> Reader::discard(std::uint64_t n) {
  std::uint64_t done = 0;
  while (done < n) {
    if (start_ == end_) {
      auto r = fill();
      if (!r) return r.error();
      if (*r == 0) break;
    }
    std::uint64_t k = std::min<std::uint64_t>(end_ - start_, n - done);
    start_ += k;
    done += k;
    position_ += k;
  }
  return done;
}

base::Result<Reader> open_at(const SourcePtr& source, std::uint64_t offset, Sleep sleep) {
  auto opened = source->open(offset);
  if (!opened) return opened.error();
  auto retry = std::make_unique<Retry>(source, std::move(*opened), offset, sleep);
  return Reader(source, offset, std::move(retry), std::move(sleep));
}

base::Result<void> seek_to(Reader& reader, std::uint64_t target) {
  if (target == reader.position_) return {};
  // A backward jump reopens even if the byte is still in the buffer. The order of the tests keeps
  // the unsigned subtraction from wrapping.
  if (target < reader.position_ || target - reader.position_ > kReadForwardLimit) {
    SourcePtr source = reader.source_;
    auto fresh = open_at(source, target, reader.sleep_);
    if (!fresh) return fresh.error();
    reader = std::move(*fresh);
    return {};
  }
  auto r = reader.discard(target - reader.position_);
  if (!r) return r.error();
  // discard may stop early at the end of data; the position still becomes target, as it would
  // after open_at.
  reader.position_ = target;
  return {};
}

// ---- bodies and values ----

base::Result<Bytes> read_element(Reader& reader, std::uint64_t length) {
  if (length > kElementLimit) return base::invalid_data("element too big");
  // A body that cannot fit in what is left of a file of known size fails as the read would, without first
  // allocating room for it.
  if (auto total = reader.source()->size();
      total && (reader.position() > *total || length > *total - reader.position()))
    return base::eof_error();
  Bytes out;
  // Grow as data arrives so that a truncated stream never costs a huge allocation up front.
  constexpr std::uint64_t kStep = 1 << 20;
  try {
    std::uint64_t done = 0;
    while (done < length) {
      // Doubles what has arrived, starting at 1 MiB: a 5 MiB body grows to 1, 2, 4 and then 5 MiB.
      std::uint64_t next = std::min(length, std::max(done * 2, kStep));
      out.resize(next);
      auto r = reader.read_exact(std::span(out).subspan(done, next - done));
      if (!r) return r.error();
      done = next;
    }
  } catch (const std::bad_alloc&) {
    return base::other_error("out of memory");
  }
  return out;
}

std::int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  // This literal rounds to 2^63 as a double, one above INT64_MAX, so >= is needed: casting that
  // value would be undefined.
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

std::string utf8_lossy(std::span<const std::uint8_t> b) {
  return net::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace media
