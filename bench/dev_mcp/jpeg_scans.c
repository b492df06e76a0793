/* Writes a progressive greyscale JPEG of SIZE x SIZE pixels for
 * bench/dev_mcp/dev_mcp_jpeg_scans.sh. SCANS "many": every DCT coefficient in scans
 * of its own, with successive approximation down to the last bit (704
 * scans); a number N (2..64): the DC scan and N - 1 scans sharing the AC
 * coefficients, each in one pass.
 *   jpeg_scans OUT.jpg many|N SIZE */
#include <stdio.h>
#include <stdlib.h>
#include <jpeglib.h>

static jpeg_scan_info scans[1024];
static int count;

static void scan(int ss, int se, int ah, int al) {
  jpeg_scan_info* s = &scans[count++];
  s->comps_in_scan = 1;
  s->component_index[0] = 0;
  s->Ss = ss;
  s->Se = se;
  s->Ah = ah;
  s->Al = al;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: jpeg_scans OUT.jpg many|N SIZE\n");
    return 2;
  }
  const int many = argv[2][0] == 'm';
  const int size = atoi(argv[3]);
  struct jpeg_compress_struct c;
  struct jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  FILE* f = fopen(argv[1], "wb");
  if (!f) return 1;
  jpeg_stdio_dest(&c, f);
  c.image_width = (JDIMENSION)size;
  c.image_height = (JDIMENSION)size;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (many) {
    for (int k = 0; k < 64; ++k) {
      scan(k, k, 0, 10);
      for (int a = 10; a > 0; --a) scan(k, k, a, a - 1);
    }
  } else {
    const int n = atoi(argv[2]);
    if (n < 2 || n > 64) return 2;
    scan(0, 0, 0, 0);
    for (int i = 0; i < n - 1; ++i) scan(1 + i * 63 / (n - 1), (i + 1) * 63 / (n - 1), 0, 0);
  }
  c.scan_info = scans;
  c.num_scans = count;
  jpeg_start_compress(&c, TRUE);
  unsigned char* row = malloc((size_t)size);
  while (c.next_scanline < c.image_height) {
    const int y = (int)c.next_scanline;
    for (int x = 0; x < size; ++x) row[x] = (unsigned char)((x / 16 + y / 16 + ((x / 64) ^ (y / 64)) * 9) & 0xff);
    JSAMPROW r = row;
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  fclose(f);
  free(row);
  fprintf(stderr, "%d scans\n", count);
  return 0;
}
