/* The C interface of the image module (decoding, Lanczos resizing and
   JPEG/PNG encoding on libvips), which tw-dev-mcp loads with dlopen on first
   use so that its other modes never map libvips. Error texts are returned in
   buffers the caller releases with tw_image_free. */
#ifndef TW_DEV_MCP_IMAGE_MODULE_ABI_H
#define TW_DEV_MCP_IMAGE_MODULE_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TW_IMAGE_ABI_VERSION 2

typedef struct tw_image tw_image;

/* Asked, from any thread, whether the caller has given up on the work: a
   decode or an encode that sees it answer non-zero stops at its next step
   and fails. A null `requested` is never asked. */
typedef struct tw_image_stop {
  int (*requested)(void* context);
  void* context;
} tw_image_stop;

/* TW_IMAGE_ABI_VERSION of the module. */
int tw_image_abi_version(void);

/* Width and height from the header, without decoding pixels. 0 on success. */
int tw_image_header(const void* data, size_t size, uint32_t* width, uint32_t* height, char** error);

/* Decodes the whole image into memory, refusing images whose pixels would
   need more than max_bytes. NULL on failure (with *error set). `stop` is
   asked while the data is read and between steps of the decoding, and again
   by every tw_image_encode of the image: its context must outlive the
   image. */
tw_image* tw_image_decode(const void* data, size_t size, uint64_t max_bytes, tw_image_stop stop, char** error);

/* Resizes (Lanczos, window 3) to exactly width x height and encodes: JPEG at
   quality 85 without an alpha channel, else PNG with fast compression and
   adaptive filtering. *is_png tells which encoder ran, also on failure.
   0 on success; the output is released with tw_image_free. */
int tw_image_encode(tw_image* image, uint32_t width, uint32_t height, unsigned char** out, size_t* out_size,
                    int* is_png, char** error);

void tw_image_release(tw_image* image);
void tw_image_free(void* buffer);

#ifdef __cplusplus
}
#endif

#endif
