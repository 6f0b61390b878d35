/* A crypto library whose initialisation fails with the platform error code and, like the real
   one, leaves the last-error slot empty. */
#include <stdint.h>
#include <stdlib.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int32_t vorn_init(void) { return 8; }
EXPORT char* vorn_last_error(void) { return NULL; }
EXPORT void vorn_free_string(char* text) { free(text); }
