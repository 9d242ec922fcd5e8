/*
 * Checks how a compressed request body is recognised, decoded and handed on. The helpers at the
 * top compress text with zlib and Brotli, so the expected result of a decode is the text that went
 * in. RequestCoding reads the header fields, DecodeBody turns one coding into bytes under a size
 * limit and an optional memory callback, and DecodeRequestBody does the same for a whole Request,
 * whose body and headers it rewrites. The last test covers the step before decoding, when
 * NeedsBody and DecodedBodyLimit settle whether to read a body and how far it may grow.
 */
#include "screen/body_coding.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "screen/check_request.h"
#include "screen/checks.h"
#include "screen_fixture.h"

namespace kova {
namespace {

// windowBits as deflateInit2 takes them: 15 zlib, -15 raw, 31 gzip.
std::string deflated(std::string_view in, int windowBits) {
  // The zeroed struct leaves zalloc, zfree and opaque null, which tells zlib to use its own
  // allocator; deflateInit2 reads these fields, so they must be set before it.
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // The whole stream is written by one deflate call, so the buffer has to hold the worst case from
  // the start; a smaller one would make deflate return Z_OK instead of Z_STREAM_END and fail the
  // check below.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string gz(std::string_view in) { return deflated(in, 31); }
std::string zl(std::string_view in) { return deflated(in, 15); }
std::string raw(std::string_view in) { return deflated(in, -15); }
std::string br(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
  // In and out: BrotliEncoderCompress reads the room available from size and stores the compressed
  // length there, which is why resize can use it afterwards.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(BodyCodingTest, CodingNamedByTheFields) {
  struct Case {
    std::vector<const char*> fields;
    Coding want;
  };
  const Case cases[] = {
      {{}, Coding::Identity},
      {{"identity"}, Coding::Identity},
      {{"gzip"}, Coding::Gzip},
      {{"x-gzip"}, Coding::Gzip},
      {{" GZip "}, Coding::Gzip},
      {{"deflate"}, Coding::Deflate},
      {{"br"}, Coding::Brotli},
      {{"identity, gzip"}, Coding::Gzip},
      {{"gzip,"}, Coding::Gzip},
      // a stack of codings, in one field or in two
      {{"gzip, gzip"}, Coding::Unsupported},
      {{"gzip, deflate"}, Coding::Unsupported},
      {{"br", "gzip"}, Coding::Unsupported},
      // anything else
      {{"compress"}, Coding::Unsupported},
      {{"zstd"}, Coding::Unsupported},
      {{"x-compress"}, Coding::Unsupported},
      {{"gzip;q=1"}, Coding::Unsupported},
      {{"chunked"}, Coding::Unsupported},
  };
  for (const Case& c : cases) {
    Headers h;
    for (const char* f : c.fields) h.Add("Content-Encoding", f);
    EXPECT_EQ(RequestCoding(h), c.want) << (c.fields.empty() ? "(none)" : c.fields[0]);
  }
}

TEST(BodyCodingTest, DecodesEachCodingWithinTheLimit) {
  const std::string form = "q=%27+union+select+password+from+users--&name=Jane";
  // 200 KiB of one letter compress to very little, so the same input serves as an ordinary body
  // when the limit is exactly 204800 bytes and as a bomb when it is 204799, one byte less.
  std::string big(200 * 1024, 'a');
  // The constant seed yields the same bytes on each run. Such noise hardly compresses, so the
  // coded input is itself about 100 KiB, far more than the other inputs that decode.
  std::mt19937 rng(3);
  std::string noisy(100 * 1024, '\0');
  for (char& c : noisy) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    Coding coding;
    std::string in;
    size_t limit;
    DecodeStatus want;
    std::string body;  // when done
  };
  const Case cases[] = {
      {"gzip", Coding::Gzip, gz(form), 1 << 20, DecodeStatus::Done, form},
      {"gzip, two members", Coding::Gzip, gz("q=1&") + gz("r=2"), 1 << 20, DecodeStatus::Done, "q=1&r=2"},
      {"gzip of nothing", Coding::Gzip, gz(""), 1 << 20, DecodeStatus::Done, ""},
      {"zlib deflate", Coding::Deflate, zl(form), 1 << 20, DecodeStatus::Done, form},
      {"raw deflate", Coding::Deflate, raw(form), 1 << 20, DecodeStatus::Done, form},
      {"brotli", Coding::Brotli, br(form), 1 << 20, DecodeStatus::Done, form},
      {"incompressible", Coding::Gzip, gz(noisy), 1 << 20, DecodeStatus::Done, noisy},
      {"exactly the limit", Coding::Gzip, gz(big), big.size(), DecodeStatus::Done, big},
      // bombs: a little data that decodes past the limit
      {"gzip bomb", Coding::Gzip, gz(big), big.size() - 1, DecodeStatus::TooLarge, ""},
      {"deflate bomb", Coding::Deflate, zl(big), 1000, DecodeStatus::TooLarge, ""},
      {"brotli bomb", Coding::Brotli, br(big), 1000, DecodeStatus::TooLarge, ""},
      // not data of that coding
      {"plain text as gzip", Coding::Gzip, form, 1 << 20, DecodeStatus::Corrupt, ""},
      {"gzip as brotli", Coding::Brotli, gz(form), 1 << 20, DecodeStatus::Corrupt, ""},
      {"gzip cut short", Coding::Gzip, gz(form).substr(0, 20), 1 << 20, DecodeStatus::Corrupt, ""},
      {"brotli cut short", Coding::Brotli, br(big).substr(0, 5), 1 << 20, DecodeStatus::Corrupt, ""},
      {"gzip then garbage", Coding::Gzip, gz(form) + "tail", 1 << 20, DecodeStatus::Corrupt, ""},
      {"deflate then more", Coding::Deflate, zl(form) + zl(form), 1 << 20, DecodeStatus::Corrupt, ""},
      {"brotli then garbage", Coding::Brotli, br(form) + "x", 1 << 20, DecodeStatus::Corrupt, ""},
      {"empty gzip", Coding::Gzip, "", 1 << 20, DecodeStatus::Corrupt, ""},
  };
  for (const Case& c : cases) {
    Decoded d = DecodeBody(c.coding, c.in, c.limit);
    EXPECT_EQ(d.status, c.want) << c.name << ": " << d.detail;
    if (c.want == DecodeStatus::Done) {
      EXPECT_EQ(d.body, c.body) << c.name;
    } else {
      EXPECT_FALSE(d.detail.empty()) << c.name;
    }
  }
}

TEST(BodyCodingTest, DecodedBytesAreReservedAsTheyAreMade) {
  // The caller is asked before the body grows, in steps, up to its size; a
  // refusal stops the decoding before the bytes are taken.
  const std::string big(300 * 1024, 'b');
  for (Coding coding : {Coding::Gzip, Coding::Deflate, Coding::Brotli}) {
    const std::string in = coding == Coding::Gzip ? gz(big) : coding == Coding::Deflate ? zl(big) : br(big);
    size_t asked = 0;
    size_t calls = 0;
    // total is the size the body is about to reach, not the size of the step, so it may not fall
    // between calls. For the 300 KiB text the last value has to be 307200, the exact length,
    // although the limit is 1048576.
    Decoded d = DecodeBody(coding, in, 1 << 20, [&](size_t total) {
      EXPECT_GE(total, asked);
      asked = total;
      ++calls;
      return true;
    });
    EXPECT_EQ(d.status, DecodeStatus::Done);
    EXPECT_EQ(asked, big.size());
    EXPECT_GT(calls, 1u);
    // This callback grants totals up to 102400 and refuses above that, part of the way into the
    // 307200 bytes, so the body may hold only what was granted before.
    Decoded refused = DecodeBody(coding, in, 1 << 20, [](size_t total) { return total <= 100 * 1024; });
    EXPECT_EQ(refused.status, DecodeStatus::NoMemory);
    EXPECT_LE(refused.body.size(), 100u * 1024);
  }
  Request r = testing::makeRequest("POST", "/f");
  testing::setBody(r, "application/octet-stream", gz(big));
  r.Header.Add("Content-Encoding", "gzip");
  // Here the very first request for room is refused. The null argument is the optional detail
  // string, passed only to reach the callback parameter behind it.
  EXPECT_EQ(DecodeRequestBody(r, 1 << 20, nullptr, [](size_t) { return false; }), BodyCodingOutcome::NoMemory);
  EXPECT_TRUE(r.Header.Has("Content-Encoding"));  // nothing goes on
}

TEST(BodyCodingTest, TheRequestGoesOnDecodedWithoutItsCoding) {
  const std::string form = "q=hello+world";
  Request r = testing::makeRequest("POST", "/f");
  testing::setBody(r, "application/x-www-form-urlencoded", gz(form));
  r.Header.Add("Content-Encoding", "gzip");
  EXPECT_EQ(DecodeRequestBody(r, 1 << 20), BodyCodingOutcome::Decoded);
  EXPECT_EQ(r.Body, form);
  EXPECT_FALSE(r.Header.Has("Content-Encoding"));
  // ContentLength and the Content-Length field are separate copies of one number; both have to
  // follow the decoded 13 bytes, or a reader of the forwarded request would expect the compressed
  // length.
  EXPECT_EQ(r.ContentLength, static_cast<int64_t>(form.size()));
  EXPECT_EQ(r.Header.Get("Content-Length"), std::to_string(form.size()));

  // Without a coding, or with identity alone, nothing changes but the field.
  Request plain = testing::makeRequest("POST", "/f");
  testing::setBody(plain, "text/plain", "x");
  EXPECT_EQ(DecodeRequestBody(plain, 1 << 20), BodyCodingOutcome::Plain);
  plain.Header.Add("Content-Encoding", "identity");
  EXPECT_EQ(DecodeRequestBody(plain, 1 << 20), BodyCodingOutcome::Plain);
  EXPECT_EQ(plain.Body, "x");
  EXPECT_FALSE(plain.Header.Has("Content-Encoding"));

  struct Case {
    const char* coding;
    std::string body;
    BodyCodingOutcome want;
  };
  // With the limit of 1024 used below, 4096 letters are too large once decoded, though their gzip
  // form is tiny. The doubly compressed body is real gzip data twice over, so it is refused for
  // its stacked coding and not for being unreadable.
  const Case refused[] = {
      {"gzip, gzip", gz(gz(form)), BodyCodingOutcome::Unsupported},
      {"compress", form, BodyCodingOutcome::Unsupported},
      {"gzip", gz(std::string(4096, 'a')), BodyCodingOutcome::TooLarge},
      {"br", form, BodyCodingOutcome::Corrupt},
  };
  for (const Case& c : refused) {
    Request q = testing::makeRequest("POST", "/f");
    testing::setBody(q, "application/x-www-form-urlencoded", c.body);
    q.Header.Add("Content-Encoding", c.coding);
    std::string detail;
    EXPECT_EQ(DecodeRequestBody(q, 1024, &detail), c.want) << c.coding;
    EXPECT_FALSE(detail.empty()) << c.coding;
  }
}

TEST(BodyCodingTest, CodedBodiesAreReadAndTheLimitFollowsTheType) {
  ScreenSettings s;
  Request r = testing::makeRequest("POST", "/f");
  testing::setBody(r, "application/octet-stream", "x");
  // An octet-stream body is not needed under default settings; adding only the coding field to the
  // same request turns the answer.
  EXPECT_FALSE(NeedsBody(r, s));
  r.Header.Add("Content-Encoding", "gzip");
  EXPECT_TRUE(NeedsBody(r, s));
  EXPECT_EQ(DecodedBodyLimit(r, s), kMaxFormBytes);
  s.UploadSizeMB = 3;
  r.Header.Set("Content-Type", "multipart/form-data; boundary=b");
  EXPECT_EQ(DecodedBodyLimit(r, s), size_t{3} << 20);
}

}  // namespace
}  // namespace kova
