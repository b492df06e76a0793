// The image module on libvips: built as a shared object of its own and
// loaded by tw-dev-mcp on first use (see module_abi.h).
#include "tw_dev_mcp/tools/image/module_abi.h"

#include <vips/vips8>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

struct tw_image {
  vips::VImage image;
};

namespace {

char* copy_text(const std::string& text) {
  char* out = static_cast<char*>(g_malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void set_error(char** error, std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (error != nullptr) *error = copy_text(text);
}

std::string vips_text(const vips::VError& e) {
  std::string t = e.what();
  if (t.empty()) t = vips_error_buffer();
  vips_error_clear();
  if (t.empty()) t = "unrecognised or damaged image data";
  return t;
}

// libvips reports damaged input as warnings on stderr as well; the error
// returned to the caller says enough.
void drop_warning(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Runs `f`; a libvips (or other) exception becomes the error text.
template <class F>
bool guarded(char** error, F&& f) {
  try {
    f();
    return true;
  } catch (const vips::VError& e) {
    set_error(error, vips_text(e));
  } catch (const std::exception& e) {
    set_error(error, e.what());
  }
  return false;
}

bool start(char** error) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = VIPS_INIT("tw-dev-mcp") == 0;
    if (ok) {
      g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE), drop_warning,
                        nullptr);
      // Every call works on its own buffer; nothing is worth caching.
      vips_cache_set_max(0);
      vips_cache_set_max_mem(0);
    }
  });
  if (!ok) set_error(error, std::string("libvips could not start: ") + vips_error_buffer());
  return ok;
}

vips::VOption* load_options() {
  return vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM)->set("fail_on", VIPS_FAIL_ON_ERROR);
}

vips::VImage open_buffer(const void* data, size_t size) {
  return vips::VImage::new_from_buffer(data, size, "", load_options());
}

bool stop_requested(const tw_image_stop& stop) { return stop.requested != nullptr && stop.requested(stop.context) != 0; }

// libvips checks the kill flag of the image it computes after every tile it
// finishes, and ends the computation with an error when it is set. The eval
// signal reaches the image watched here for every image computed from it.
void on_eval(VipsImage*, VipsProgress* progress, gpointer data) {
  if (stop_requested(*static_cast<const tw_image_stop*>(data))) vips_image_set_kill(progress->im, TRUE);
}

void free_stop(gpointer data, GClosure*) { delete static_cast<tw_image_stop*>(data); }

// Stops every computation of `image` and of the images made from it once
// `stop` is requested.
void watch(const vips::VImage& image, const tw_image_stop& stop) {
  if (stop.requested == nullptr) return;
  VipsImage* im = image.get_image();
  vips_image_set_progress(im, TRUE);
  g_signal_connect_data(im, "eval", G_CALLBACK(on_eval), new tw_image_stop(stop), free_stop, GConnectFlags{});
}

// The encoded bytes as a source that fails its reads once `stop` is
// requested. Some decoders work through long stretches without finishing a
// tile (libjpeg reads every scan of a progressive JPEG before it gives its
// first line; an interlaced PNG is decoded whole), but they read their input
// as they go.
struct Reader {
  const char* data;
  gint64 size;
  gint64 at = 0;
  tw_image_stop stop;
};

gint64 on_read(VipsSourceCustom*, void* buffer, gint64 length, gpointer data) {
  auto* r = static_cast<Reader*>(data);
  if (stop_requested(r->stop)) return -1;
  const gint64 n = std::min(length, r->size - r->at);
  if (n <= 0) return 0;
  std::memcpy(buffer, r->data + r->at, static_cast<size_t>(n));
  r->at += n;
  return n;
}

gint64 on_seek(VipsSourceCustom*, gint64 offset, int whence, gpointer data) {
  auto* r = static_cast<Reader*>(data);
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  const gint64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->at : r->size;
  if (offset < -base || offset > r->size - base) return -1;  // before the start or past the end
  r->at = base + offset;
  return r->at;
}

void free_reader(gpointer data, GClosure*) { delete static_cast<Reader*>(data); }

// `data` must stay while the image is decoded.
vips::VImage open_stoppable(const void* data, size_t size, const tw_image_stop& stop) {
  VipsSourceCustom* custom = vips_source_custom_new();
  vips::VSource source(VIPS_SOURCE(custom));
  auto* reader = new Reader{static_cast<const char*>(data), static_cast<gint64>(size), 0, stop};
  // The reader goes with the source, whenever that is released.
  g_signal_connect_data(custom, "read", G_CALLBACK(on_read), reader, free_reader, GConnectFlags{});
  g_signal_connect(custom, "seek", G_CALLBACK(on_seek), reader);
  return vips::VImage::new_from_source(source, "", load_options());
}

// 8-bit sRGB (three bands, or four with alpha).
vips::VImage to_srgb8(vips::VImage in) {
  if (in.interpretation() != VIPS_INTERPRETATION_sRGB) in = in.colourspace(VIPS_INTERPRETATION_sRGB);
  if (in.format() != VIPS_FORMAT_UCHAR) in = in.cast(VIPS_FORMAT_UCHAR);
  return in;
}

}  // namespace

extern "C" {

int tw_image_abi_version(void) { return TW_IMAGE_ABI_VERSION; }

int tw_image_header(const void* data, size_t size, uint32_t* width, uint32_t* height, char** error) {
  if (!start(error)) return 1;
  const bool ok = guarded(error, [&] {
    vips::VImage img = open_buffer(data, size);
    *width = static_cast<uint32_t>(img.width());
    *height = static_cast<uint32_t>(img.height());
  });
  return ok ? 0 : 1;
}

tw_image* tw_image_decode(const void* data, size_t size, uint64_t max_bytes, tw_image_stop stop, char** error) {
  if (!start(error)) return nullptr;
  tw_image* out = nullptr;
  guarded(error, [&] {
    vips::VImage img = open_stoppable(data, size, stop);
    const uint64_t need = static_cast<uint64_t>(img.width()) * static_cast<uint64_t>(img.height()) *
                          static_cast<uint64_t>(img.bands()) *
                          static_cast<uint64_t>(vips_format_sizeof(img.format()));
    if (need > max_bytes) {
      set_error(error, "decoding needs " + std::to_string(need) + " bytes (limit " + std::to_string(max_bytes) + ")");
      return;
    }
    watch(img, stop);
    vips::VImage pixels = img.copy_memory();
    // The encodes start from these pixels.
    watch(pixels, stop);
    out = new tw_image{std::move(pixels)};
  });
  return out;
}

int tw_image_encode(tw_image* image, uint32_t width, uint32_t height, unsigned char** out, size_t* out_size,
                    int* is_png, char** error) {
  *is_png = image->image.has_alpha() ? 1 : 0;
  const bool ok = guarded(error, [&] {
    vips::VImage img = to_srgb8(image->image);
    const bool alpha = *is_png != 0;
    if (alpha) img = img.premultiply();
    const double hscale = static_cast<double>(width) / img.width();
    const double vscale = static_cast<double>(height) / img.height();
    img = img.resize(hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (alpha) img = img.unpremultiply().cast(VIPS_FORMAT_UCHAR);
    // Rounding inside the resize may leave a pixel more or less.
    if (img.width() > static_cast<int>(width) || img.height() > static_cast<int>(height))
      img = img.crop(0, 0, std::min<int>(img.width(), width), std::min<int>(img.height(), height));
    if (img.width() < static_cast<int>(width) || img.height() < static_cast<int>(height))
      img = img.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    void* buf = nullptr;
    size_t len = 0;
    if (alpha) {
      if (img.bands() > 4) img = img.extract_band(0, vips::VImage::option()->set("n", 4));
      img.write_to_buffer(".png", &buf, &len,
                         vips::VImage::option()
                             ->set("compression", 1)
                             ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)
                             ->set("strip", true));
    } else {
      if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
      img.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", 85)->set("strip", true));
    }
    *out = static_cast<unsigned char*>(buf);
    *out_size = len;
  });
  return ok ? 0 : 1;
}

void tw_image_release(tw_image* image) { delete image; }

void tw_image_free(void* buffer) { g_free(buffer); }

}  // extern "C"
