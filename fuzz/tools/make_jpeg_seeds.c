/* Writes the tiny JPEG seed images of image_fuzz with libjpeg: baseline
 * colour, grayscale, progressive, odd sizes with restart markers and chroma
 * subsampling, arithmetic coding, and Adobe CMYK, so the decoder starts from
 * every kind of scan it meets in uploads.
 * Build and run from the repository root:
 *   cc fuzz/tools/make_jpeg_seeds.c -ljpeg -o /tmp/mkjpeg && /tmp/mkjpeg fuzz/corpus/image_fuzz
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>

static void write_jpeg(const char* dir, const char* name, int w, int h, J_COLOR_SPACE cs, int comps,
                       int progressive, int restart, int arith, int subsample) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* f = fopen(path, "wb");
  if (!f) {
    perror(path);
    exit(1);
  }
  struct jpeg_compress_struct c;
  struct jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = (JDIMENSION)w;
  c.image_height = (JDIMENSION)h;
  c.input_components = comps;
  c.in_color_space = cs;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 60, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  c.restart_interval = (unsigned)restart;
  c.arith_code = arith ? TRUE : FALSE;
  c.optimize_coding = (!arith && !progressive) ? TRUE : FALSE;
  if (comps >= 3 && cs != JCS_CMYK) {
    c.comp_info[0].h_samp_factor = subsample ? 2 : 1;
    c.comp_info[0].v_samp_factor = subsample ? 2 : 1;
  }
  jpeg_start_compress(&c, TRUE);
  const char comment[] = "kova";
  jpeg_write_marker(&c, JPEG_COM, (const JOCTET*)comment, (unsigned)strlen(comment));
  unsigned char* row = malloc((size_t)w * (size_t)comps);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < comps; ++k) row[x * comps + k] = (unsigned char)((x * 37 + y * 91 + k * 80) & 0xFF);
    JSAMPROW rp = row;
    jpeg_write_scanlines(&c, &rp, 1);
  }
  free(row);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  fclose(f);
}

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : ".";
  write_jpeg(dir, "baseline.jpg", 8, 8, JCS_RGB, 3, 0, 0, 0, 0);
  write_jpeg(dir, "gray.jpg", 5, 3, JCS_GRAYSCALE, 1, 0, 0, 0, 0);
  write_jpeg(dir, "progressive.jpg", 9, 7, JCS_RGB, 3, 1, 0, 0, 1);
  write_jpeg(dir, "restart_420.jpg", 17, 9, JCS_RGB, 3, 0, 1, 0, 1);
  write_jpeg(dir, "arithmetic.jpg", 6, 6, JCS_RGB, 3, 0, 0, 1, 0);
  write_jpeg(dir, "cmyk.jpg", 4, 4, JCS_CMYK, 4, 0, 0, 0, 0);
  return 0;
}
