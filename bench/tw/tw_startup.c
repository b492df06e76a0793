/* The start-up floor for `tw`: a program that does nothing but is linked
 * against libcurl, so the dynamic loader does the same library work. */
#include <curl/curl.h>

int main(int argc, char** argv) {
  (void)argv;
  /* Never true in the benchmark; keeps the libcurl dependency. */
  if (argc > 1000) return curl_version_info(CURLVERSION_NOW) == 0;
  return 0;
}
