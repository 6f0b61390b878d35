/* Drives the entry points of vorn_crypto_ffi through its public header only, as a C caller. */
#include <vorn_crypto_ffi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Takes the last error and compares it; the string is released here. */
static int last_error_is(const char *expected) {
  char *message = vorn_last_error();
  int same = message != NULL && strcmp(message, expected) == 0;
  if (!same) fprintf(stderr, "last error \"%s\", expected \"%s\"\n", message ? message : "(null)", expected);
  vorn_free_string(message);
  return same;
}

static int is_base64_key(const char *text) {
  size_t n = strlen(text);
  return n == 2092 && strspn(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == 2091 &&
         text[2091] == '=';
}

static void identities(void) {
  char *key = NULL, *again = NULL, *fetched = NULL;
  CHECK(vorn_register_identity("c-abi-one", &key) == 0);
  CHECK(key != NULL && is_base64_key(key));
  CHECK(vorn_register_identity("c-abi-one", &again) == 9);
  CHECK(again == NULL);
  CHECK(last_error_is("Internal error: transition_id already registered"));
  CHECK(last_error_is(""));
  CHECK(vorn_get_public_key("c-abi-one", &fetched) == 0);
  CHECK(fetched != NULL && key != NULL && strcmp(fetched, key) == 0);

  CHECK(vorn_register_identity("c-abi-null-out", NULL) == 1);
  CHECK(last_error_is("FFI null pointer"));
  CHECK(vorn_get_public_key("c-abi-null-out", &again) == 4);
  CHECK(last_error_is("Identity not found: c-abi-null-out"));

  CHECK(vorn_register_identity("c-abi-\xff", &again) == 1);
  CHECK(vorn_register_identity("c-abi-\xff", NULL) == 1);
  CHECK(last_error_is("FFI invalid UTF8"));

  CHECK(vorn_destroy_identity("c-abi-one") == 0);
  CHECK(vorn_destroy_identity("c-abi-one") == 4);
  CHECK(last_error_is("Identity not found: c-abi-one"));

  vorn_free_string(key);
  vorn_free_string(fetched);
  vorn_free_string(NULL);
}

static void trust(void) {
  char *mode, *id, *report;
  CHECK(vorn_destroy_identity("c-abi-marker") == 4);
  CHECK(vorn_init() == 0);
  mode = vorn_get_trust_mode();
  CHECK(strcmp(mode, vorn_is_hardware_backed() ? "HARDWARE_TRUSTED" : "DEGRADED_MODE") == 0);
  id = vorn_get_device_binding_id();
  CHECK(strlen(id) == 64 && strspn(id, "0123456789abcdef") == 64);
  report = vorn_get_attestation_report();
  CHECK(strncmp(report, "LINUX_", 6) == 0 && strstr(report, " platform=linux") != NULL);
  CHECK(last_error_is("Identity not found: c-abi-marker"));
  vorn_free_string(mode);
  vorn_free_string(id);
  vorn_free_string(report);
}

static void legacy_identities(void) {
  char *id = NULL, *key = NULL, *fetched = NULL;
  CHECK(vorn_destroy_identity("c-abi-legacy-marker") == 4);
  CHECK(vorn_generate_identity(NULL, &id, NULL) == 1);
  CHECK(vorn_generate_identity(NULL, &id, &key) == 0);
  CHECK(id != NULL && strlen(id) == 36 && id[14] == '4');
  CHECK(key != NULL && is_base64_key(key));
  CHECK(vorn_identity_exists(id) == 1);
  CHECK(vorn_get_identity_public_key(id, NULL, &fetched) == 0);
  CHECK(fetched != NULL && strcmp(fetched, key) == 0);
  CHECK(vorn_destroy_identity_by_transition(id) == 0);
  CHECK(vorn_identity_exists(id) == 0);
  CHECK(vorn_destroy_identity_by_transition(id) == 4);
  CHECK(vorn_get_identity_public_key(id, NULL, &fetched) == 4);
  CHECK(vorn_identity_exists(NULL) == -1);
  CHECK(vorn_destroy_identity_by_transition("\xff") == 1);
  CHECK(last_error_is("Identity not found: c-abi-legacy-marker"));
  vorn_free_string(id);
  vorn_free_string(key);
  vorn_free_string(fetched);
}

int main(void) {
  identities();
  trust();
  legacy_identities();
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return EXIT_FAILURE;
  }
  puts("c abi: all checks passed");
  return EXIT_SUCCESS;
}
