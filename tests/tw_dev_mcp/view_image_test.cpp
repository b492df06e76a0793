// view_image: limits, pass-through and re-encoding, the loaders, fetches
// against the loopback relay, and the decoder processes (their faults,
// limits, cancels and time-outs, and the server's end). Test images are made
// with libvips here; the tool itself reaches libvips only through its
// decoder program.
#include "test_util.hpp"
#include "nostr/blossom.hpp"
#include "nostr/keys.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/net/net_test_ca.hpp"
#include "platform/url.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "platform/rt/process.hpp"
#include "tw_dev_mcp/tools/image/decoder.hpp"
#include "tw_dev_mcp/tools/image/header.hpp"
#include "tw_dev_mcp/server/server.hpp"
#include "tw_dev_mcp/tools/view_image.hpp"

#include <vips/vips8>

#include <nlohmann/json.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <random>
#include <set>
#include <sstream>

namespace tw_dev_mcp::view_image {
namespace {

// Waits, on the io thread whose timers the calls need, until `done` holds
// (true) or a minute has passed (false), looking every millisecond.
platform::rt::Task<bool> io_until(std::function<bool()> done) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) co_return false;
    boost::asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::write_file;

const decoder::Program kRealDecoder{TW_IMAGE_DECODER, {}, true};

class ViewImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    decoder::set_program(kRealDecoder);
    if (VIPS_INIT("view_image_test") != 0) throw std::runtime_error("vips");
  }
  static void TearDownTestSuite() { decoder::shut_down(); }
};

std::string save(vips::VImage img, const char* format) {
  void* buf = nullptr;
  std::size_t len = 0;
  const std::string suffix = std::string(".") + format;
  if (std::string_view(format) == "png")
    img.write_to_buffer(suffix.c_str(), &buf, &len, vips::VImage::option()->set("compression", 1));
  else
    img.write_to_buffer(suffix.c_str(), &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// A flat image of `bands` bands (3: RGB, 4: RGBA, 1: grey).
vips::VImage flat(int w, int h, int bands) {
  std::vector<double> value(static_cast<std::size_t>(bands), 90.0);
  auto img = vips::VImage::black(w, h, vips::VImage::option()->set("bands", bands)).new_from_image(value);
  return img.cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB
                                                                      : VIPS_INTERPRETATION_B_W));
}

std::string noise_png(int w, int h, int bands) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * bands);
  std::mt19937 rng(7);
  for (auto& p : px) p = static_cast<unsigned char>(rng());
  auto img = vips::VImage::new_from_memory(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR)
                 .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  return save(img, "png");
}

std::uint32_t crc32(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

// A PNG padded with a private chunk to exactly `size` bytes.
std::string pad_png(std::string png, std::size_t size) {
  const std::string iend = png.substr(png.size() - 12);
  png.resize(png.size() - 12);
  png += png_chunk("twPd", std::string(size - png.size() - 12 - 12, 'p'));
  return png + iend;
}

// A header claiming `w` x `h` and a few bytes of no real pixel data.
std::string header_only_png(std::uint32_t w, std::uint32_t h) {
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", "junk") +
         png_chunk("IEND", "");
}

const std::string kGifImage = std::string(",\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0", 15);
std::string gif(int images) {
  std::string g = std::string("GIF89a\x01\0\x01\0\x80\0\0\xff\xff\xff\0\0\0", 19) +
                  std::string("!\xf9\x04\x01\0\0\0\0", 8);
  for (int i = 0; i < images; ++i) g += kGifImage;
  return g + ";";
}

std::string fmt_resized(int w, int h) {
  return " (resized from " + std::to_string(w) + "\u00d7" + std::to_string(h) + ")";
}

struct Dims {
  int w, h;
  bool operator==(const Dims&) const = default;
};
Dims dims_of(const std::string& bytes) {
  auto img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  return {img.width(), img.height()};
}

TEST_F(ViewImage, MaxDimAndSizeTexts) {
  EXPECT_EQ(effective_max_dim(10), 64u);
  EXPECT_EQ(effective_max_dim(5000), 2048u);
  EXPECT_EQ(effective_max_dim(std::nullopt), 1568u);
  EXPECT_EQ(effective_max_dim(700), 700u);
  EXPECT_EQ(human_bytes(1023), "1023 B");
  EXPECT_EQ(human_bytes(200000), "195.3 KiB");
  EXPECT_EQ(human_bytes(3145728), "3.00 MiB");
}

TEST_F(ViewImage, PassThroughAndResizes) {
  const std::string png = pad_png(save(flat(1000, 800, 3), "png"), 200000);
  ASSERT_EQ(png.size(), 200000u);
  auto same = prepare(png, 1568);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->bytes, png);
  EXPECT_EQ(same->mime, "image/png");
  EXPECT_EQ(same->summary, "1000\u00d7800, 195.3 KiB");

  auto half = prepare(png, 500);
  ASSERT_TRUE(half) << half.error();
  EXPECT_EQ(half->mime, "image/jpeg");  // opaque: JPEG
  EXPECT_EQ(dims_of(half->bytes), (Dims{500, 400}));
  EXPECT_TRUE(half->summary.starts_with("500\u00d7400, ")) << half->summary;
  EXPECT_TRUE(half->summary.ends_with(" (resized from 1000\u00d7800)")) << half->summary;

  struct Case {
    int w, h, bands;
    const char* format;
    Dims expect;
    const char* mime;
  } cases[] = {
      {4000, 3000, 3, "jpeg", {1568, 1176}, "image/jpeg"},
      {3000, 1000, 3, "png", {1568, 522}, "image/jpeg"},
      {1, 5000, 1, "png", {1, 1568}, "image/jpeg"},
      {2000, 100, 4, "png", {1568, 78}, "image/png"},  // alpha stays PNG
      {100, 2000, 2, "png", {78, 1568}, "image/png"},  // grey with alpha too
  };
  for (const auto& c : cases) {
    auto r = prepare(save(flat(c.w, c.h, c.bands), c.format), 1568);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dims_of(r->bytes), c.expect) << c.w << "x" << c.h;
    EXPECT_EQ(r->mime, c.mime);
    EXPECT_TRUE(r->summary.ends_with(fmt_resized(c.w, c.h))) << r->summary;
  }
}

TEST_F(ViewImage, FormatsAnimationsAndPixelCap) {
  auto still_gif = prepare(gif(1), 1568);
  ASSERT_TRUE(still_gif) << still_gif.error();
  EXPECT_EQ(still_gif->mime, "image/gif");
  EXPECT_EQ(still_gif->summary, "1\u00d71, 43 B");
  const std::string webp = save(flat(20, 10, 3), "webp");
  auto still_webp = prepare(webp, 1568);
  ASSERT_TRUE(still_webp) << still_webp.error();
  EXPECT_EQ(still_webp->mime, "image/webp");
  EXPECT_EQ(still_webp->bytes, webp);

  std::string animated_webp = std::string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\x02\0\0\0", 24);
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {gif(2), "animated images not supported; provide a still frame"},
      {animated_webp, "animated images not supported; provide a still frame"},
      {"", "empty image payload"},
      {"BM\0\0", "unsupported image format (recognised: png, jpeg, gif, webp)"},
      {header_only_png(10000, 10000), "image is 10000\u00d710000 = 100000000 pixels (limit 67108864 pixels)"},
  };
  for (const auto& c : cases) {
    auto r = prepare(c.bytes, 1568);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A truncated GIF is still (the walk runs out of bytes); a GIF whose
  // header says 8192 x 8192 is within the cap and only fails to decode.
  EXPECT_FALSE(is_animated_gif(gif(2).substr(0, 30)));
  auto garbage = prepare(std::string("\x89PNG\r\n\x1a\nnot really", 18), 1568);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("image dimensions unreadable: ")) << garbage.error();
}

// Progressive JPEGs: an ordinary one (about ten scans) is decoded; one with
// more scans than the limit is refused before any decoding.
TEST_F(ViewImage, JpegScansAreCountedBeforeDecoding) {
  std::vector<unsigned char> px(200 * 100 * 3);
  std::mt19937 rng(3);
  for (auto& p : px) p = static_cast<unsigned char>(rng());
  auto img = vips::VImage::new_from_memory(px.data(), px.size(), 200, 100, 3, VIPS_FORMAT_UCHAR)
                 .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* buf = nullptr;
  std::size_t len = 0;
  img.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("interlace", true));
  const std::string progressive(static_cast<const char*>(buf), len);
  g_free(buf);

  EXPECT_EQ(count_jpeg_scans(save(flat(200, 100, 3), "jpg"), kMaxJpegScans), 1u);
  const std::size_t scans = count_jpeg_scans(progressive, kMaxJpegScans);
  EXPECT_GE(scans, 2u);
  EXPECT_LE(scans, 12u);
  auto ordinary = prepare(progressive, 64);
  ASSERT_TRUE(ordinary) << ordinary.error();
  EXPECT_EQ(ordinary->summary, "64\u00d732, " + human_bytes(ordinary->bytes.size()) + fmt_resized(200, 100));

  // The last scan repeated until the file has one scan more than allowed
  // (0xFF 0xDA is only ever a marker: coded data stuffs its 0xFF bytes).
  const std::size_t last = progressive.rfind("\xFF\xDA");
  ASSERT_NE(last, std::string::npos);
  const std::string last_scan = progressive.substr(last, progressive.size() - 2 - last);
  std::string crafted = progressive.substr(0, progressive.size() - 2);
  for (std::size_t i = scans; i <= kMaxJpegScans; ++i) crafted += last_scan;
  crafted += "\xFF\xD9";
  EXPECT_EQ(count_jpeg_scans(crafted, kMaxJpegScans), kMaxJpegScans + 1);
  EXPECT_EQ(count_jpeg_scans(crafted.substr(0, crafted.size() - last_scan.size() - 2) + "\xFF\xD9", kMaxJpegScans),
            kMaxJpegScans);
  auto refused = prepare(crafted, 64);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "JPEG has more than 32 scans (limit 32 scans)");
}

TEST_F(ViewImage, SecondPassAndOutputCap) {
  auto fits = prepare(noise_png(1000, 1000, 4), 1000);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(dims_of(fits->bytes), (Dims{750, 750}));
  EXPECT_LE(fits->bytes.size(), 3145728u);
  EXPECT_EQ(fits->mime, "image/png");

  auto too_big = prepare(noise_png(2048, 2048, 4), 2048);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().starts_with("image still ")) << too_big.error();
  EXPECT_TRUE(too_big.error().ends_with(" MiB after resize; max allowed is 3.00 MiB")) << too_big.error();
}

TEST_F(ViewImage, DataUrls) {
  const std::string png = save(flat(8, 4, 3), "png");
  const std::string b64 = platform::base64::encode(png);
  auto ok = decode_data_url("data:image/png;BASE64," + b64);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, png);
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://x", "not a data: URL"},
      {"data:image/png;base64", "malformed data: URL (no comma)"},
      {"data:text/plain;base64,aGk=", "data: URL is not an image (got `text/plain`)"},
      {"data:image/png," + b64, "data: URL must be base64-encoded (non-base64 / percent-encoded forms are not supported)"},
      {"data:image/png;charset=x,aGk=", "data: URL must be base64-encoded (non-base64 / percent-encoded forms are not supported)"},
      {"data:image/png;base64," + std::string(27962033, 'A'),
       "data: URL payload is 27962033 base64 chars (limit ~27962032 = 20971520 raw bytes)"},
  };
  for (const auto& c : cases) {
    auto r = decode_data_url(c.url);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  auto unpadded = decode_data_url("data:image/png;base64,aGk");
  ASSERT_FALSE(unpadded);
  EXPECT_TRUE(unpadded.error().starts_with("data: URL base64 decode failed: ")) << unpadded.error();
}

// ------------------------------------------------------------ the tool call

struct Call {
  platform::fs::TempDir dir = testing::temp_dir();
  std::shared_ptr<shell::SharedState> state = testing::make_state(dir.path());

  std::expected<ToolResult, ToolError> operator()(std::string source, std::optional<std::uint32_t> max_dim = {},
                                                 std::optional<std::string> workdir = {}) {
    ViewImageParams p{std::move(source), max_dim, std::move(workdir)};
    return testing::run_sync(run(*state, std::move(p)));
  }
};

void expect_error(const std::expected<ToolResult, ToolError>& r, int code, const std::string& message) {
  ASSERT_FALSE(r) << r->text;
  EXPECT_EQ(r.error().code, code);
  EXPECT_EQ(r.error().message, message);
}

TEST_F(ViewImage, FileAndDataUrlSources) {
  Call call;
  const std::string png = save(flat(100, 50, 3), "png");
  fs::create_directories(call.dir.path() / "ws");
  write_file(call.dir.path() / "ws/pic.png", png);
  const std::string canonical = fs::canonical(call.dir.path() / "ws/pic.png").string();

  auto r = call("  pic.png\n", std::nullopt, (call.dir.path() / "ws").string());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "100\u00d750, " + human_bytes(png.size()) + " (image/png from " + canonical + ")");
  ASSERT_TRUE(r->image);
  EXPECT_EQ(r->image->mime_type, "image/png");
  EXPECT_EQ(platform::base64::decode_to_string(r->image->data).value(), png);
  auto small = call("ws/pic.png", 10);
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_TRUE(small->text.starts_with("64\u00d732, ")) << small->text;

  auto data = call("data:image/png;base64," + platform::base64::encode(png));
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->text.ends_with(" (image/png from data:URL)"));

  expect_error(call("ftp://host/x.png"), -32602, "unsupported URL scheme in `source`: ftp://host/x.png");
  expect_error(call("data:image/png;base64," + std::string(27962032, 'A')), -32602,
               "data: URL decoded to 20971524 bytes (limit 20971520 bytes)");
  const fs::path dir_canonical = fs::canonical(call.dir.path() / "ws");
  expect_error(call("ws"), -32602, "not a regular file: " + dir_canonical.string());
  auto missing = call("nope.png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("path not accessible: ")) << missing.error().message;
  // A NUL byte is refused, not taken as the end of the path.
  auto nul = call(std::string("ws\0.png", 7));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().message.ends_with(" (file name contained an unexpected NUL byte)")) << nul.error().message;

  // 20 MiB exactly is read (and then is no image); one byte more is refused first.
  const fs::path big = call.dir.path() / "big.bin";
  { std::ofstream f(big); }
  fs::resize_file(big, 20971520);
  expect_error(call(big.string()), -32602, "unsupported image format (recognised: png, jpeg, gif, webp)");
  fs::resize_file(big, 20971521);
  expect_error(call(big.string()), -32602,
               "file too large: " + fs::canonical(big).string() + " is 20971521 bytes (limit 20971520 bytes)");
}

TEST_F(ViewImage, ResultJsonHasTextThenImage) {
  ToolResult r{"summary", false, ImageContent{"AAAA", "image/png"}};
  auto j = tool_result_json(r);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"content":[{"type":"text","text":"summary"},
      {"type":"image","data":"AAAA","mimeType":"image/png"}],"isError":false})"));
}

// ------------------------------------------------------------ decoders

// A decoder under `parent` (at work, or the spare): its pid and its threads
// (a decoder at work has libvips's workers; one waiting for its call has
// one). Decoders are children of the launcher, itself a child of `parent`;
// stand-in decoders are children of `parent`.
struct ChildProcess {
  pid_t pid;
  int threads;
};
std::vector<ChildProcess> direct_children(pid_t parent) {
  std::vector<ChildProcess> out;
  for (pid_t pid : testing::process_ids()) {
    const std::string stat = testing::proc_text(pid, "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid != parent) continue;
    int threads = 0;
    const std::string status = testing::proc_text(pid, "status");
    if (auto at = status.find("\nThreads:"); at != std::string::npos) threads = std::atoi(status.c_str() + at + 9);
    out.push_back({pid, threads});
  }
  return out;
}
bool is_launcher(pid_t pid) { return testing::proc_text(pid, "cmdline").ends_with(std::string("launcher") + '\0'); }
std::vector<ChildProcess> children_of(pid_t parent) {
  std::vector<ChildProcess> out;
  for (const auto& c : direct_children(parent)) {
    if (!is_launcher(c.pid)) {
      out.push_back(c);
      continue;
    }
    for (const auto& d : direct_children(c.pid)) out.push_back(d);
  }
  return out;
}

std::optional<pid_t> busy_child(pid_t parent) {
  for (const auto& c : children_of(parent))
    if (c.threads > 1) return c.pid;
  return std::nullopt;
}

long resident_kib(pid_t pid) {
  const std::string status = testing::proc_text(pid, "status");
  const auto at = status.find("\nVmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 7);
}

// A decoder program standing for one that fails: a shell running `script`
// (the decoder's own argument follows as $1).
decoder::Program failing(const std::string& script) { return {"/bin/sh", {"-c", script, "sh"}}; }

// The sizes each format declares, canvas and frame: a GIF frame on a larger
// screen, or placed beyond it, counts by the screen and by its far corner.
TEST_F(ViewImage, DeclaredSizesCountCanvasAndFrame) {
  auto gif_with = [](std::uint16_t sw, std::uint16_t sh, std::uint16_t left, std::uint16_t top, std::uint16_t fw,
                     std::uint16_t fh) {
    auto le = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
    return "GIF89a" + le(sw) + le(sh) + std::string("\0\0\0", 3) + "," + le(left) + le(top) + le(fw) + le(fh) +
           std::string("\0\x02\x02\x44\x01\0;", 7);
  };
  const std::string vp8x = std::string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0", 24) +
                           std::string("\xff\x1f\0\xff\x0f\0", 6);  // canvas 8192 x 4096
  struct Case {
    const char* name;
    std::string bytes;
    const char* mime;
    header::Size size, largest;
  } cases[] = {
      {"png", save(flat(300, 200, 3), "png"), "image/png", {300, 200}, {300, 200}},
      {"jpeg", save(flat(320, 240, 3), "jpg"), "image/jpeg", {320, 240}, {320, 240}},
      {"webp", save(flat(40, 30, 3), "webp"), "image/webp", {40, 30}, {40, 30}},
      {"lossless webp", [] {
         void* buf = nullptr;
         std::size_t len = 0;
         flat(50, 20, 4).write_to_buffer(".webp", &buf, &len, vips::VImage::option()->set("lossless", true));
         std::string out(static_cast<const char*>(buf), len);
         g_free(buf);
         return out;
       }(), "image/webp", {50, 20}, {50, 20}},
      {"webp canvas", vp8x, "image/webp", {8192, 4096}, {8192, 4096}},
      {"gif", gif_with(10, 8, 0, 0, 10, 8), "image/gif", {10, 8}, {10, 8}},
      {"gif bomb", gif_with(65535, 65535, 0, 0, 1, 1), "image/gif", {65535, 65535}, {65535, 65535}},
      {"gif frame past the screen", gif_with(1, 1, 60000, 60000, 1, 1), "image/gif", {1, 1}, {60001, 60001}},
      {"gif without a screen", gif_with(0, 0, 0, 0, 7, 5), "image/gif", {7, 5}, {7, 5}},
  };
  for (const auto& c : cases) {
    auto d = header::read(c.bytes, c.mime);
    ASSERT_TRUE(d) << c.name << ": " << d.error();
    EXPECT_EQ(d->size, c.size) << c.name;
    EXPECT_EQ(d->largest, c.largest) << c.name;
  }
  struct Bad {
    std::string bytes;
    const char* mime;
    const char* error;
  } bad[] = {
      {std::string("\x89PNG\r\n\x1a\nnot really", 18), "image/png", "no PNG header chunk (IHDR)"},
      {header_only_png(0, 10), "image/png", "the image has no width or no height"},
      {"\xff\xd8\xff\xd9", "image/jpeg", "no JPEG frame header (SOF)"},
      {gif(0), "image/gif", "no image in the GIF"},
      {std::string("RIFF\0\0\0\0WEBPJUNK\0\0\0\0", 20), "image/webp", "no WebP image header (VP8, VP8L or VP8X)"},
  };
  for (const auto& c : bad) {
    auto d = header::read(c.bytes, c.mime);
    ASSERT_FALSE(d) << c.error;
    EXPECT_EQ(d.error(), c.error);
  }
}

// A pixel bomb is refused by the size it declares, before any decoder sees
// it: a one-pixel frame on a 65535 x 65535 GIF screen, a WebP canvas.
TEST_F(ViewImage, PixelCapCountsTheCanvas) {
  const std::string bomb = std::string("GIF89a\xff\xff\xff\xff\0\0\0", 13) +
                           std::string(",\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0;", 17);
  auto refused = prepare(bomb, 1568);
  ASSERT_FALSE(refused) << refused->summary;
  EXPECT_EQ(refused.error(), "image is 65535\u00d765535 = 4294836225 pixels (limit 67108864 pixels)");
  const std::string canvas = std::string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0", 24) +
                             std::string("\xff\x3f\0\xff\x3f\0", 6);
  auto webp = prepare(canvas, 1568);
  ASSERT_FALSE(webp);
  EXPECT_EQ(webp.error(), "image is 16384\u00d716384 = 268435456 pixels (limit 67108864 pixels)");
}

// A decoder that dies, aborts, runs out of memory or exits without an
// answer fails that call with what happened; the next call, with a working
// decoder, gets its image.
TEST_F(ViewImage, DecoderFaultsFailOnlyTheirCall) {
  const std::string png = noise_png(300, 200, 3);
  struct Case {
    const char* script;
    const char* error;
  } cases[] = {
      {"kill -KILL $$", "image decoder ended: killed by signal 9 (Killed)"},
      {"kill -ABRT $$", "image decoder ended: killed by signal 6 (Aborted)"},
      {"kill -SEGV $$", "image decoder ended: killed by signal 11 (Segmentation fault)"},
      {"kill -XCPU $$", "image decoder ended: used more than 60 s of CPU time"},
      {"exit 86", "image needs more than 256 MiB to decode"},
      {"exit 3", "image decoder ended: exit status 3 without an answer"},
      {"cat > /dev/null; printf 'half an answer'", "image decoder ended: exit status 0 without an answer"},
  };
  for (const auto& c : cases) {
    decoder::set_program(failing(c.script));
    auto r = prepare(png, 64);
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error(), c.error) << c.script;
    decoder::set_program(kRealDecoder);
    auto next = prepare(png, 64);
    ASSERT_TRUE(next) << c.script << ": " << next.error();
    EXPECT_EQ(next->summary, "64\u00d742, " + human_bytes(next->bytes.size()) + fmt_resized(300, 200));
  }
  // The decoders are reaped: only the spare is left.
  EXPECT_LE(children_of(::getpid()).size(), 1u);
}

// The decoder's limits are its own: its address space bounded at the
// budget plus a margin, its CPU time, its files; and it runs in a folder of
// its own with nothing of this process's environment. The spare gets ready
// for its call and waits for it as one thread, and so does the launcher:
// a fork copies the locks of threads it leaves behind, held, into the copy.
TEST_F(ViewImage, DecoderRunsUnderItsLimits) {
  ASSERT_TRUE(prepare(noise_png(300, 200, 3), 64));
  const pid_t spare = decoder::spare_pid();
  ASSERT_GT(spare, 0);
  auto limit_of = [&](const std::string& name) {
    const std::string limits = testing::proc_text(spare, "limits");
    const auto at = limits.find(name);
    if (at == std::string::npos) return std::string();
    std::istringstream line(limits.substr(at + 26));
    std::string soft, hard;
    line >> soft >> hard;
    return soft + " " + hard;
  };
  // Ready: blocked reading its request on stdin, its limits all set.
  const std::string reading = std::to_string(SYS_read) + " 0x0 ";
  EXPECT_TRUE(testing::eventually([&] { return testing::proc_text(spare, "syscall").starts_with(reading); }, 10s))
      << testing::proc_text(spare, "syscall");
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow takes terabytes of address space: the decoder
  // of a sanitized tree goes without this one limit.
  EXPECT_EQ(limit_of("Max address space"), "unlimited unlimited");
#else
  EXPECT_EQ(limit_of("Max address space"), "738197504 738197504");
#endif
  EXPECT_EQ(limit_of("Max cpu time"), "60 61");
  EXPECT_EQ(limit_of("Max file size"), "67108864 67108864");
  EXPECT_EQ(limit_of("Max core file size"), "0 0");
  std::string environ = testing::proc_text(spare, "environ");
  std::replace(environ.begin(), environ.end(), '\0', '\n');
  EXPECT_TRUE(environ.starts_with("TMPDIR=") && environ.find("tw-dev-mcp-decode-") != std::string::npos) << environ;
  EXPECT_EQ(("\n" + environ).find("\nPATH="), std::string::npos) << environ;
  EXPECT_EQ(environ.find("TW_"), std::string::npos) << environ;

  const auto launchers = direct_children(::getpid());
  ASSERT_EQ(launchers.size(), 1u);
  EXPECT_EQ(launchers[0].pid, decoder::launcher_pid());
  EXPECT_EQ(launchers[0].threads, 1);
  const auto decoders = children_of(::getpid());
  ASSERT_EQ(decoders.size(), 1u);
  EXPECT_EQ(decoders[0].pid, spare);
  EXPECT_EQ(decoders[0].threads, 1);
}

// Large sources stay inside the decoder: an interlaced 8192 x 8192 PNG
// (decoded whole by its library) is decoded or refused for its memory, this
// process grows by less than 32 MB, the largest honest JPEG decodes, and the
// decoder's folder and whatever it wrote are gone after it.
TEST_F(ViewImage, LargeInterlacedImagesStayInTheDecoder) {
  auto tmp = testing::temp_dir();
  decoder::shut_down();  // the next decoders make their folders in `tmp`
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  for (int bands : {3, 4}) {
    std::string png;
    {
      void* buf = nullptr;
      std::size_t len = 0;
      flat(8192, 8192, bands).write_to_buffer(".png", &buf, &len,
                                              vips::VImage::option()->set("interlace", true)->set("compression", 1));
      png.assign(static_cast<const char*>(buf), len);
      g_free(buf);
    }
    const long before = resident_kib(::getpid());
    auto r = prepare(png, 1568);
    const long grown = resident_kib(::getpid()) - before;
    if (r) {
      EXPECT_TRUE(r->summary.starts_with("1568\u00d71568, ")) << r->summary;
    } else {
      EXPECT_EQ(r.error(), "image needs more than 256 MiB to decode");
    }
    EXPECT_LT(grown, 32 * 1024) << bands << " bands";
  }
  // The largest honest JPEG: progressive, without chroma subsampling, at
  // the pixel cap. Its decoder keeps every coefficient of the image (384 MiB)
  // while it reads the scans, and still decodes within the limit.
  {
    void* buf = nullptr;
    std::size_t len = 0;
    // Noise, so that every scan carries data (the decoder's buffers grow
    // with what the scans hold).
    auto noise = vips::VImage::gaussnoise(8192, 8192, vips::VImage::option()->set("sigma", 40.0)).cast(VIPS_FORMAT_UCHAR);
    auto rgb = noise.bandjoin(noise.flip(VIPS_DIRECTION_HORIZONTAL))
                   .bandjoin(noise.flip(VIPS_DIRECTION_VERTICAL))
                   .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    rgb.write_to_buffer(".jpg", &buf, &len,
                        vips::VImage::option()
                            ->set("Q", 20)
                            ->set("interlace", true)
                            ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF));
    const std::string jpeg(static_cast<const char*>(buf), len);
    g_free(buf);
    auto r = prepare(jpeg, 1568);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->summary, "1568\u00d71568, " + human_bytes(r->bytes.size()) + fmt_resized(8192, 8192));
  }
  decoder::shut_down();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// A decode that gives no answer is ended at the time limit, on the state's
// clock: the call fails saying so and the decoder is gone.
TEST_F(ViewImage, SilentDecoderIsEndedAtTheTimeLimit) {
  Call call;
  write_file(call.dir.path() / "pic.png", noise_png(300, 200, 3));
  platform::rt::ManualClock clock;
  call.state->set_clock(clock);
  decoder::set_program(failing("exec sleep 600"));
  std::optional<std::expected<ToolResult, ToolError>> answer;
  std::string failure;
  boost::asio::io_context io(1);
  auto drive = [&]() -> platform::rt::Task<void> {
    const std::function<bool()> waiting = [&] { return clock.next_deadline().has_value() && busy_child(::getpid()) == std::nullopt && !children_of(::getpid()).empty(); };
    const std::function<bool()> answered = [&] { return answer.has_value(); };
    if (!co_await io_until(waiting)) failure = "the decode never started";
    clock.advance(kDecodeTimeout + 1s);
    if (!co_await io_until(answered)) failure += "; no answer after the time limit";
  };
  auto ask = [&]() -> platform::rt::Task<void> {
    ViewImageParams p{"pic.png", 64, std::nullopt};
    answer = co_await run(*call.state, std::move(p), nullptr, std::make_shared<shell::CancelToken>());
  };
  boost::asio::co_spawn(io, ask(), boost::asio::detached);
  boost::asio::co_spawn(io, drive(), boost::asio::detached);
  io.run();
  decoder::set_program(kRealDecoder);
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(answer.has_value());
  expect_error(*answer, -32602, "image decoder ended: no answer within 120 s");
  EXPECT_TRUE(children_of(::getpid()).empty());
}

// Two view_image calls cancelled while they decode, then a third on the
// same permits: the two are answered "cancelled" once their decoders are
// gone, and the third gets a permit and its image. Either real decodes of a
// large image, cancelled once their decoders are at work, or jobs held
// until they are told to stop (standing for decodes that would otherwise
// go on for good).
TEST_F(ViewImage, CancelledDecodesStopAndGiveBackTheirPermits) {
  Call call;
  write_file(call.dir.path() / "big.png", save(flat(8192, 8192, 3), "png"));
  write_file(call.dir.path() / "small.png", save(flat(3000, 2000, 3), "png"));
  struct Case {
    const char* name;
    bool held;
  } cases[] = {{"decoding", false}, {"held until told to stop", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> started = 0;
    std::atomic<bool> finished = false;  // the test's end: lets a held job go in any case
    DecodeHook hook = [&](const decoder::Stop& stop) {
      if (++started > 2 || !c.held) return;
      (void)testing::eventually([&] { return stop.requested() || finished.load(); }, 120s);
    };
    platform::rt::Semaphore decodes(kDecodesAtOnce);
    std::optional<std::expected<ToolResult, ToolError>> answers[3];
    std::string failure;
    boost::asio::io_context io(1);
    auto answer = [&](int i, std::string source, std::shared_ptr<shell::CancelToken> cancel) -> platform::rt::Task<void> {
      ViewImageParams p{std::move(source), std::nullopt, std::nullopt};
      answers[i] = co_await run(*call.state, std::move(p), &decodes, std::move(cancel), hook);
    };
    auto busy_decoders = [] {
      int n = 0;
      for (const auto& child : children_of(::getpid())) n += child.threads > 1;
      return n;
    };
    auto drive = [&]() -> platform::rt::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto first = std::make_shared<shell::CancelToken>(), second = std::make_shared<shell::CancelToken>();
      boost::asio::co_spawn(ex, answer(0, "big.png", first), boost::asio::detached);
      boost::asio::co_spawn(ex, answer(1, "big.png", second), boost::asio::detached);
      // Built outside the co_await: g++ 12 mishandles temporaries made in one.
      const std::function<bool()> both_started = [&] {
        return started.load() == 2 && (c.held || busy_decoders() == 2);
      };
      const std::function<bool()> third_answered = [&] { return answers[2].has_value(); };
      if (!co_await io_until(both_started)) failure = "the two decodes never started";
      first->cancel();
      second->cancel();
      boost::asio::co_spawn(ex, answer(2, "small.png", std::make_shared<shell::CancelToken>()), boost::asio::detached);
      if (!co_await io_until(third_answered))
        failure += "; the third view_image was not answered after the two were cancelled";
      finished = true;
    };
    boost::asio::co_spawn(io, drive(), boost::asio::detached);
    io.run();
    EXPECT_EQ(failure, "");
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(answers[i].has_value());
      ASSERT_TRUE(*answers[i]) << answers[i]->error().message;
      EXPECT_EQ((*answers[i])->text, "cancelled");
      EXPECT_TRUE((*answers[i])->is_error);
    }
    ASSERT_TRUE(answers[2].has_value());
    ASSERT_TRUE(*answers[2]) << answers[2]->error().message;
    EXPECT_TRUE((*answers[2])->text.starts_with("1568\u00d71045, ")) << (*answers[2])->text;
    // The cancelled decoders are gone and reaped: only the spare is left.
    EXPECT_LE(children_of(::getpid()).size(), 1u);
  }
}

// ------------------------------------------------------------ the server

// tw-dev-mcp itself on pipes, past its MCP opening.
class ServerProcess {
 public:
  ServerProcess(const fs::path& work, const fs::path& tmp) {
    platform::process::Command cmd;
    cmd.program = std::string(TW_BINARY_DIR) + "/src/programs/tw-dev-mcp";
    cmd.env.emplace_back("TMPDIR", tmp.string());
    cmd.cwd = work.string();
    cmd.stdin_mode = platform::process::Stdio::Piped;
    cmd.stdout_mode = platform::process::Stdio::Piped;
    cmd.stderr_mode = platform::process::Stdio::Null;
    child_.emplace(std::move(platform::process::Child::spawn(cmd).value()));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    if (!answer(0)) throw std::runtime_error("no initialize answer");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  pid_t pid() const { return child_->pid(); }
  platform::process::Child& child() { return *child_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void view_image(int id, const std::string& source) {
    send(nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", "view_image"}, {"arguments", {{"source", source}, {"max_dim", 64}}}}}}
             .dump());
  }

  // The answer to `id` (lines before it are skipped); none within a minute.
  std::optional<nlohmann::json> answer(int id) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        auto message = nlohmann::json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (message.contains("id") && message["id"] == id) return message;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  std::optional<platform::process::Child> child_;
  platform::process::Fd in_, out_;
  std::string buffer_;
};

bool process_gone(pid_t pid) {
  const std::string stat = testing::proc_text(pid, "stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

// The server with its real decoder: a decoder killed with SIGKILL, or one
// that aborts, fails that call and the next call gets its image; so does a
// killed launcher (the next call makes another); SIGTERM during a decode ends
// the server and leaves no decoder process and no folder. At its start the
// server removed the folders killed predecessors left, and kept a live
// one's.
TEST_F(ViewImage, ServerOutlivesItsDecodersAndTakesThemAlongAtItsEnd) {
  auto work = testing::temp_dir();
  auto tmp = testing::temp_dir();
  write_file(work.path() / "big.png", save(flat(8192, 8192, 3), "png"));
  write_file(work.path() / "small.png", noise_png(300, 200, 3));
  // What killed servers left: a decoder's folder and a session directory,
  // their lock files held by no one; and a live server's, held.
  const fs::path left[] = {tmp.path() / "tw-dev-mcp-decode-Left01", tmp.path() / "tw-dev-mcp-session-Left02"};
  for (const auto& dir : left) {
    fs::create_directory(dir);
    write_file(dir / ".lock", "");
    write_file(dir / "vips-0.v", "a file");
  }
  auto live = platform::fs::create_locked_temp_dir("tw-dev-mcp-decode-", ".lock", tmp.path()).value();

  ServerProcess server(work.path(), tmp.path());
  for (const auto& dir : left) EXPECT_FALSE(fs::exists(dir)) << dir;
  EXPECT_TRUE(fs::exists(live.dir.path()));

  // A decoder killed, and one that aborts (as libvips does on a failed
  // assertion).
  const struct {
    int signal;
    const char* error;
  } faults[] = {{SIGKILL, "image decoder ended: killed by signal 9 (Killed)"},
                {SIGABRT, "image decoder ended: killed by signal 6 (Aborted)"}};
  int id = 0;
  for (const auto& fault : faults) {
    server.view_image(++id, "big.png");
    std::optional<pid_t> decoding;
    ASSERT_TRUE(testing::eventually([&] { return (decoding = busy_child(server.pid())).has_value(); }, 60s));
    ASSERT_EQ(::kill(*decoding, fault.signal), 0);
    auto failed = server.answer(id);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["error"]["message"], fault.error) << failed->dump();

    server.view_image(++id, "small.png");
    auto next = server.answer(id);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->contains("result")) << next->dump();
    EXPECT_EQ((*next)["result"]["content"][1]["type"], "image");
  }

  // The launcher killed, with the spare it made: the next call starts
  // another and gets its image.
  {
    std::optional<pid_t> launcher;
    for (const auto& c : direct_children(server.pid()))
      if (is_launcher(c.pid)) launcher = c.pid;
    ASSERT_TRUE(launcher.has_value());
    ASSERT_EQ(::kill(*launcher, SIGKILL), 0);
    ASSERT_TRUE(testing::eventually([&] { return process_gone(*launcher); }, 30s));
    server.view_image(++id, "small.png");
    auto next = server.answer(id);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->contains("result")) << next->dump();
    EXPECT_EQ((*next)["result"]["content"][1]["type"], "image");
  }

  server.view_image(++id, "big.png");
  ASSERT_TRUE(testing::eventually([&] { return busy_child(server.pid()).has_value(); }, 60s));
  // The decoders, and the launcher they come from.
  std::vector<pid_t> decoders;
  for (const auto& c : children_of(server.pid())) decoders.push_back(c.pid);
  for (const auto& c : direct_children(server.pid())) decoders.push_back(c.pid);
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  ASSERT_TRUE(testing::eventually([&] { return server.child().try_wait().value_or(std::nullopt).has_value(); }, 30s));
  for (pid_t pid : decoders) EXPECT_TRUE(testing::eventually([&] { return process_gone(pid); }, 10s)) << pid;
  live.dir.remove();
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(tmp.path())) after.push_back(e.path().filename().string());
  EXPECT_EQ(after, std::vector<std::string>{}) << after.size();
}

// The folders of servers in TMPDIR, by name.
std::set<std::string> server_folders(const fs::path& tmp) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("tw-dev-mcp-")) out.insert(name);
  }
  return out;
}

// A server killed with SIGKILL leaves every folder it had (its PATH shim,
// its session directory, its spare decoder's folder): the next server to
// start removes them all, and keeps those of a server still running.
TEST_F(ViewImage, KilledServersFoldersGoAtTheNextStart) {
  auto work = testing::temp_dir();
  auto tmp = testing::temp_dir();
  write_file(work.path() / "small.png", noise_png(300, 200, 3));
  // Each server with a spare decoder started for its next call.
  auto with_spare = [&](ServerProcess& server) {
    server.view_image(1, "small.png");
    auto got = server.answer(1);
    ASSERT_TRUE(got && got->contains("result")) << (got ? got->dump() : "no answer");
  };
  ServerProcess live(work.path(), tmp.path());
  with_spare(live);
  const auto live_folders = server_folders(tmp.path());
  std::set<std::string> killed_folders;
  {
    ServerProcess killed(work.path(), tmp.path());
    with_spare(killed);
    for (const auto& name : server_folders(tmp.path()))
      if (!live_folders.contains(name)) killed_folders.insert(name);
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    ASSERT_TRUE(killed.child().wait_blocking().has_value());
  }
  // Shim, session and decoder folders at least.
  ASSERT_GE(killed_folders.size(), 3u) << killed_folders.size();
  ServerProcess next(work.path(), tmp.path());
  const auto after = server_folders(tmp.path());
  for (const auto& name : killed_folders) EXPECT_FALSE(after.contains(name)) << name;
  for (const auto& name : live_folders) EXPECT_TRUE(after.contains(name)) << name;
}

// ------------------------------------------------------------ fetching

struct RelayEnv {
  tw_test::FakeRelay relay;
  tw_test::KeyPair keys = tw_test::agent_keys();
  std::string key_hex = keys.secret_hex();
  ScopedEnv server{"TW_SERVER_URL", relay.ws_url()};
  ScopedEnv key{"TW_PRIVATE_KEY", key_hex};
  ScopedEnv tag{"TW_AUTH_TAG", std::string("[\"auth\",\"tag\"]")};
};

TEST_F(ViewImage, RelayMediaCarriesReadAuthorization) {
  RelayEnv env;
  Call call;
  const std::string png = save(flat(30, 20, 3), "png");
  const std::string hash = platform::crypto::sha256_hex(png);
  env.relay.put_media(hash, png, "image/png");
  const std::string url = env.relay.http_url() + "/media/" + hash;
  auto r = call(url);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "30\u00d720, " + human_bytes(png.size()) + " (image/png from " + url + ")");
  auto requests = env.relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-auth-tag"), "[\"auth\",\"tag\"]");
  auto event = nostr::blossom::decode_header(requests[0].header("Authorization").value_or(""));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, 24242);
  EXPECT_EQ(event->content, "Get tw-media");
  ASSERT_EQ(event->tags.size(), 3u);
  EXPECT_EQ(event->tags[0], (std::vector<std::string>{"t", "get"}));
  EXPECT_EQ(event->tags[1][0], "expiration");
  EXPECT_EQ(std::stoull(event->tags[1][1]), event->created_at + 600);
  EXPECT_EQ(event->tags[2], (std::vector<std::string>{"server", "127.0.0.1:" + std::to_string(env.relay.port())}));
  EXPECT_EQ(event->pubkey, env.keys.pubkey);

  // With the authorization attached, a redirect is not followed.
  tw_test::Route moved;
  moved.method = "GET";
  moved.path = "/media/moved";
  moved.status = 302;
  moved.signed_request = false;
  moved.headers = {{"Location", url}};
  env.relay.add_route(moved);
  env.relay.clear_logs();
  expect_error(call(env.relay.http_url() + "/media/moved"), -32602,
               "fetch " + env.relay.http_url() + "/media/moved returned HTTP 302 Found");
  EXPECT_EQ(env.relay.requests().size(), 1u);

  // Content-Length over 20 MiB is refused before the body is read.
  tw_test::Route huge;
  huge.method = "GET";
  huge.path = "/media/huge";
  huge.signed_request = false;
  huge.body = std::string(20971521, 'x');
  huge.content_type = "image/png";
  env.relay.add_route(huge);
  expect_error(call(env.relay.http_url() + "/media/huge"), -32602,
               "remote image too large: Content-Length 20971521 bytes (limit 20971520)");
}

TEST_F(ViewImage, OtherOriginsGetNoAuthorizationAndFollowRedirects) {
  RelayEnv env;
  tw_test::FakeRelay other;
  Call call;
  const std::string png = save(flat(12, 6, 3), "png");
  tw_test::Route img;
  img.method = "GET";
  img.path = "/img.png";
  img.signed_request = false;
  img.body = png;
  img.content_type = "image/png";
  other.add_route(img);
  tw_test::Route hop;
  hop.method = "GET";
  hop.path = "/media/hop";
  hop.status = 302;
  hop.signed_request = false;
  hop.headers = {{"Location", other.http_url() + "/img.png"}};
  other.add_route(hop);
  auto r = call(other.http_url() + "/media/hop");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->text.starts_with("12\u00d76, "));
  for (const auto& req : other.requests()) {
    EXPECT_FALSE(req.header("Authorization")) << req.target;
    EXPECT_FALSE(req.header("x-auth-tag")) << req.target;
  }
  EXPECT_EQ(other.requests().size(), 2u);

  // Another port: unauthenticated, and the relay's refusal explains why.
  tw_test::Route forbidden;
  forbidden.method = "GET";
  forbidden.path = "/media/secret";
  forbidden.status = 403;
  forbidden.signed_request = false;
  other.add_route(forbidden);
  const std::string url = other.http_url() + "/media/secret";
  expect_error(call(url), -32602,
               "fetch " + url +
                   " returned HTTP 403 Forbidden \u2014 this relay requires authenticated media reads; set "
                   "TW_PRIVATE_KEY (and TW_SERVER_URL) to a member identity");
  // The same host and port over https is no match for a ws relay.
  EXPECT_FALSE(relay_media_get_auth(platform::url::Url::parse("https://127.0.0.1:" + std::to_string(env.relay.port()) +
                                                              "/media/x")
                                        .value()));
  EXPECT_TRUE(relay_media_get_auth(platform::url::Url::parse(env.relay.http_url() + "/media/x").value()));
  EXPECT_FALSE(relay_media_get_auth(platform::url::Url::parse(env.relay.http_url() + "/other/x").value()));
}

// An https image is fetched under the trust every client has: the CA the
// environment names, and no CN match for an address.
TEST_F(ViewImage, HttpsImagesTrustTheEnvironmentsCa) {
  using platform::net_test::tls_server_options;
  tw_test::FakeRelay good(tls_server_options<tw_test::FakeRelayOptions>(false));
  tw_test::FakeRelay cn_only(tls_server_options<tw_test::FakeRelayOptions>(true));
  const std::string png = save(flat(12, 6, 3), "png");
  tw_test::Route img;
  img.method = "GET";
  img.path = "/img.png";
  img.signed_request = false;
  img.body = png;
  img.content_type = "image/png";
  good.add_route(img);
  cn_only.add_route(img);
  for (const auto& c : platform::net_test::trust_cases()) {
    SCOPED_TRACE(c.name);
    tw_test::FakeRelay* server = c.cn_only ? &cn_only : &good;
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);
    server->clear_logs();
    Call call;
    auto r = call(server->http_url() + "/img.png");
    if (!c.refusal) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(r->text.starts_with("12\u00d76, "));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(*c.refusal), std::string::npos) << r.error().message;
    EXPECT_TRUE(server->requests().empty());
  }
}

TEST_F(ViewImage, BadKeyWarnsAndFetchesUnauthenticated) {
  RelayEnv env;
  ScopedEnv bad("TW_PRIVATE_KEY", std::string("nsec1notakey"));
  Call call;
  platform::log::CaptureGuard logs;
  const std::string url = env.relay.http_url() + "/media/" + std::string(64, 'a');
  auto r = call(url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("fetch " + url + " returned HTTP 401 Unauthorized \u2014 this relay"))
      << r.error().message;
  ASSERT_EQ(env.relay.requests().size(), 1u);
  EXPECT_FALSE(env.relay.requests()[0].header("Authorization"));
  bool warned = false;
  for (const auto& rec : logs.records())
    warned = warned || rec.message.starts_with("TW_PRIVATE_KEY invalid; fetching relay media unauthenticated: ");
  EXPECT_TRUE(warned);
  EXPECT_EQ(r.error().message.find("notakey"), std::string::npos);
}

}  // namespace
}  // namespace tw_dev_mcp::view_image
