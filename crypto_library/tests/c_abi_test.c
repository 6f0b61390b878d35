/* Drives the entry points of vorn_crypto_ffi through its public header only, as a C caller. */
#define _XOPEN_SOURCE 700
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vorn_crypto_ffi.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

/* Counts failed checks across all groups. CHECK records a failure and carries on, so one run
   reports every failure, and main turns a nonzero count into EXIT_FAILURE. */
static int failures = 0;

/* The do-while(0) wrapper lets CHECK stand as a single statement, even after an if without braces. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* Takes the last error and compares it; the string is released here. */
static int last_error_is(const char* expected) {
  /* The caller owns the message and must hand it back through vorn_free_string, even when it is
     NULL; identities shows that freeing NULL is accepted. */
  char* message = vorn_last_error();
  int same = message != NULL && strcmp(message, expected) == 0;
  if (!same) fprintf(stderr, "last error \"%s\", expected \"%s\"\n", message ? message : "(null)", expected);
  vorn_free_string(message);
  return same;
}

/* A key is 2092 characters: 2091 from the standard base64 alphabet and one closing '='.
   encoding_test shows that 1568 bytes encode to exactly this length. */
static int is_base64_key(const char* text) {
  size_t n = strlen(text);
  return n == 2092 && strspn(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == 2091 &&
         text[2091] == '=';
}

static void identities(void) {
  char *key = NULL, *again = NULL, *fetched = NULL;
  CHECK(vorn_register_identity("c-abi-one", &key) == 0);
  CHECK(key != NULL && is_base64_key(key));
  /* Registering the same name twice fails with code 9 and an "Internal error" message, and the
     output pointer stays NULL. */
  CHECK(vorn_register_identity("c-abi-one", &again) == 9);
  CHECK(again == NULL);
  CHECK(last_error_is("Internal error: transition_id already registered"));
  /* Reading the last error takes it away: right after the read above, the message is empty. */
  CHECK(last_error_is(""));
  CHECK(vorn_get_public_key("c-abi-one", &fetched) == 0);
  CHECK(fetched != NULL && key != NULL && strcmp(fetched, key) == 0);

  /* A NULL output pointer is refused with code 1 before anything is registered; the lookup that
     follows finds no such identity (code 4). */
  CHECK(vorn_register_identity("c-abi-null-out", NULL) == 1);
  CHECK(last_error_is("FFI null pointer"));
  CHECK(vorn_get_public_key("c-abi-null-out", &again) == 4);
  CHECK(last_error_is("Identity not found: c-abi-null-out"));

  /* Invalid UTF-8 in the name is refused with code 1 whether or not an output pointer is given.
     With a NULL output, the UTF-8 error is still the one reported. */
  CHECK(vorn_register_identity("c-abi-\xff", &again) == 1);
  CHECK(vorn_register_identity("c-abi-\xff", NULL) == 1);
  CHECK(last_error_is("FFI invalid UTF8"));

  /* A destroyed identity is gone at once, so destroying it again gives code 4. */
  CHECK(vorn_destroy_identity("c-abi-one") == 0);
  CHECK(vorn_destroy_identity("c-abi-one") == 4);
  CHECK(last_error_is("Identity not found: c-abi-one"));

  vorn_free_string(key);
  vorn_free_string(fetched);
  vorn_free_string(NULL);
}

static void sealing(void) {
  /* The data holds a zero byte and 0xff, so sealing and opening must go by the given lengths, not
     by string ends. */
  static const uint8_t data[] = {'j', 'w', 't', '=', 0, 0xff};
  uint8_t *blob = NULL, *opened = NULL;
  size_t blob_length = 0, opened_length = 0;
  CHECK(vorn_seal_for_user(data, sizeof data, &blob, &blob_length) == 0);
  CHECK(blob != NULL && blob_length > sizeof data);
  CHECK(vorn_open_for_user(blob, blob_length, &opened, &opened_length) == 0);
  CHECK(opened != NULL && opened_length == sizeof data && memcmp(opened, data, sizeof data) == 0);
  vorn_free_bytes(opened);
  opened = NULL;
  /* Flipping one bit of the last blob byte must make opening fail with code 8 and leave the output
     NULL. The expected message is the same on every platform. */
  if (blob != NULL) blob[blob_length - 1] ^= 1;
  CHECK(vorn_open_for_user(blob, blob_length, &opened, &opened_length) == 8);
  CHECK(opened == NULL);
  CHECK(last_error_is("Platform storage error: CryptUnprotectData failed"));
  /* A NULL length pointer is refused with code 1 and the null-pointer message. */
  CHECK(vorn_seal_for_user(NULL, 0, &blob, NULL) == 1);
  CHECK(last_error_is("FFI null pointer"));
  vorn_free_bytes(blob);
  vorn_free_bytes(NULL);
}

static void trust(void) {
  char *mode, *id, *report;
  /* Destroying an absent marker identity sets a known last error. The closing check expects that
     error still, so vorn_init and the trust queries do not replace it. */
  CHECK(vorn_destroy_identity("c-abi-marker") == 4);
  CHECK(vorn_init() == 0);
  mode = vorn_get_trust_mode();
  /* The mode text follows vorn_is_hardware_backed. */
  CHECK(strcmp(mode, vorn_is_hardware_backed() ? "HARDWARE_TRUSTED" : "DEGRADED_MODE") == 0);
  id = vorn_get_device_binding_id();
  /* The binding id is 64 lowercase hex digits. */
  CHECK(strlen(id) == 64 && strspn(id, "0123456789abcdef") == 64);
  report = vorn_get_attestation_report();
#if defined(_WIN32)
  /* The report starts with the platform's prefix and also names the platform inside. */
  CHECK(strncmp(report, "WINDOWS_", 8) == 0 && strstr(report, " platform=windows") != NULL);
#else
  CHECK(strncmp(report, "LINUX_", 6) == 0 && strstr(report, " platform=linux") != NULL);
#endif
  CHECK(last_error_is("Identity not found: c-abi-marker"));
  vorn_free_string(mode);
  vorn_free_string(id);
  vorn_free_string(report);
}

static void legacy_identities(void) {
  char *id = NULL, *key = NULL, *fetched = NULL;
  /* Same marker pattern: the closing check expects the marker's error, so the legacy calls below,
     failing ones included, leave the last error alone. */
  CHECK(vorn_destroy_identity("c-abi-legacy-marker") == 4);
  /* A NULL key output is refused with code 1. */
  CHECK(vorn_generate_identity(NULL, &id, NULL) == 1);
  CHECK(vorn_generate_identity(NULL, &id, &key) == 0);
  /* 36 characters with '4' at index 14 is the text form of a version-4 UUID. */
  CHECK(id != NULL && strlen(id) == 36 && id[14] == '4');
  CHECK(key != NULL && is_base64_key(key));
  /* vorn_identity_exists answers 1 for a present id, 0 for an absent one, and -1 for NULL. */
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

static void write_text(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  CHECK(f != NULL);
  if (f) {
    fputs(text, f);
    fclose(f);
  }
}

static int file_holds(const char* path, const char* text) {
  char buffer[256];
  size_t n;
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  n = fread(buffer, 1, sizeof buffer - 1, f);
  fclose(f);
  buffer[n] = '\0';
  return strcmp(buffer, text) == 0;
}

static int exists(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f) fclose(f);
  return f != NULL;
}

static void files(const char* dir) {
  char input[512], out_dir[512], plain_dir[512], missing[512];
  char *key = NULL, *scrt = NULL, *hyb = NULL, *plain = NULL, *unused = NULL;
  snprintf(input, sizeof input, "%s/note.txt", dir);
  snprintf(out_dir, sizeof out_dir, "%s/sent/deeper", dir);
  snprintf(plain_dir, sizeof plain_dir, "%s/received", dir);
  snprintf(missing, sizeof missing, "%s/absent.txt", dir);
  /* This is the plaintext that the round trip below must bring back. */
  write_text(input, "post-quantum hello");

  CHECK(vorn_register_identity("c-abi-files", &key) == 0);
  /* vorn_encrypt takes the base64 public key and the input path, creates the nested output folder,
     and returns the paths of two files, which must both exist. */
  CHECK(vorn_encrypt(key, input, out_dir, &scrt, &hyb) == 0);
  CHECK(scrt != NULL && hyb != NULL && exists(scrt) && exists(hyb));
  /* Decryption goes by identity name. Afterwards both encrypted files are removed and the identity
     is destroyed, so destroying it again gives code 4. */
  CHECK(vorn_decrypt(scrt, hyb, "c-abi-files", plain_dir, &plain) == 0);
  CHECK(plain != NULL && file_holds(plain, "post-quantum hello"));
  CHECK(!exists(scrt) && !exists(hyb));
  CHECK(vorn_destroy_identity("c-abi-files") == 4);
  CHECK(last_error_is("Identity not found: c-abi-files"));

  /* A key with characters outside the base64 alphabet gives code 9 and the decoder's own message. */
  CHECK(vorn_encrypt("not base64!", input, out_dir, &unused, &unused) == 9);
  CHECK(last_error_is("Internal error: invalid base64 character"));
  CHECK(vorn_encrypt(key, input, out_dir, NULL, &unused) == 1);
  CHECK(last_error_is("FFI null pointer"));
  /* The UTF-8 error is reported even though both outputs are NULL. */
  CHECK(vorn_encrypt(key, "\xc3(", out_dir, NULL, NULL) == 1);
  CHECK(last_error_is("FFI invalid UTF8"));
  /* A missing input gives code 2 on the newer entry points; legacy_files expects 6 from the legacy
     ones for the same case. */
  CHECK(vorn_encrypt(key, missing, out_dir, &unused, &unused) == 2);
  CHECK(vorn_decrypt(missing, missing, "c-abi-files", plain_dir, &unused) == 2);
  /* With a NULL output, the null-pointer error comes ahead of the missing files. */
  CHECK(vorn_decrypt(missing, missing, "c-abi-files", plain_dir, NULL) == 1);
  CHECK(last_error_is("FFI null pointer"));
  /* No failing call wrote an output. */
  CHECK(unused == NULL);
  vorn_free_string(key);
  vorn_free_string(scrt);
  vorn_free_string(hyb);
  vorn_free_string(plain);
}

static void legacy_files(const char* dir) {
  char input[512], out_dir[512], plain_dir[512], missing[512];
  char *id = NULL, *key = NULL, *scrt = NULL, *hyb = NULL, *plain = NULL, *unused = NULL;
  snprintf(input, sizeof input, "%s/legacy.txt", dir);
  snprintf(out_dir, sizeof out_dir, "%s/legacy-sent", dir);
  snprintf(plain_dir, sizeof plain_dir, "%s/legacy-received", dir);
  snprintf(missing, sizeof missing, "%s/absent.txt", dir);
  write_text(input, "older callers");
  /* This is the marker for the closing check, as in legacy_identities. */
  CHECK(vorn_destroy_identity("c-abi-legacy-files-marker") == 4);

  CHECK(vorn_generate_identity(NULL, &id, &key) == 0);
  CHECK(vorn_encrypt_file(key, NULL, input, out_dir, &scrt, &hyb) == 0);
  CHECK(vorn_decrypt_file(id, scrt, hyb, plain_dir, &plain) == 0);
  CHECK(plain != NULL && file_holds(plain, "older callers"));
  /* Legacy decryption also destroys the identity it used. */
  CHECK(vorn_identity_exists(id) == 0);
  vorn_free_string(id);
  vorn_free_string(key);
  vorn_free_string(scrt);
  vorn_free_string(hyb);
  vorn_free_string(plain);

  /* Generation succeeds with a non-NULL first argument too; the id and key it returns serve the
     next round trip. */
  CHECK(vorn_generate_identity("ignored", &id, &key) == 0);
  CHECK(vorn_encrypt_with_identity(key, input, out_dir, NULL, &scrt, &hyb) == 0);
  CHECK(vorn_decrypt_with_identity(id, scrt, hyb, plain_dir, NULL, &plain) == 0);
  CHECK(plain != NULL && file_holds(plain, "older callers"));

  /* All-NULL arguments give code 1. */
  CHECK(vorn_encrypt_file("-----BEGIN", NULL, NULL, NULL, NULL, NULL) == 1);
  CHECK(vorn_encrypt_with_identity(key, input, out_dir, NULL, &unused, NULL) == 1);
  /* A missing input gives code 6 on the legacy entry points. */
  CHECK(vorn_encrypt_file(key, NULL, missing, out_dir, &unused, &unused) == 6);
  CHECK(vorn_decrypt_file(id, missing, missing, plain_dir, &unused) == 6);
  CHECK(vorn_decrypt_with_identity(NULL, missing, missing, plain_dir, NULL, &unused) == 1);
  CHECK(vorn_decrypt_file(id, missing, missing, plain_dir, NULL) == 1);
  CHECK(unused == NULL);
  /* The legacy file calls, failing ones included, leave the marker's error in place. */
  CHECK(last_error_is("Identity not found: c-abi-legacy-files-marker"));
  vorn_free_string(id);
  vorn_free_string(key);
  vorn_free_string(scrt);
  vorn_free_string(hyb);
  vorn_free_string(plain);
}

/* Removes the scratch folder that the file checks wrote into. */
static void remove_tree(const char* dir) {
  char command[600];
#if defined(_WIN32)
  snprintf(command, sizeof command, "rmdir /s /q \"%s\"", dir);
#else
  /* The path is wrapped in single quotes for the shell. */
  snprintf(command, sizeof command, "rm -rf '%s'", dir);
#endif
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", dir);
}

/* A new scratch folder under the system's temporary folder. */
static int make_scratch_folder(char* dir, size_t size) {
#if defined(_WIN32)
  char base[MAX_PATH];
  DWORD n = GetTempPathA(sizeof base, base);
  if (n == 0 || n >= sizeof base) return 0;
  /* Tries up to 100 names built from the process id and an attempt number, since CreateDirectoryA
     fails when the folder already exists. */
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    snprintf(dir, size, "%svorn-c-abi-%lu-%u", base, (unsigned long)GetCurrentProcessId(), attempt);
    if (CreateDirectoryA(dir, NULL)) return 1;
  }
  return 0;
#else
  /* mkdtemp replaces the six X's and creates the folder under that new name. */
  snprintf(dir, size, "/tmp/vorn-c-abi-XXXXXX");
  return mkdtemp(dir) != NULL;
#endif
}

/* The groups run one after another in one process. remove_tree runs before the failure count is
   looked at, so the scratch folder is removed even when checks fail. */
int main(void) {
  char dir[256];
  if (!make_scratch_folder(dir, sizeof dir)) {
    perror("scratch folder");
    return EXIT_FAILURE;
  }
  identities();
  sealing();
  trust();
  legacy_identities();
  files(dir);
  legacy_files(dir);
  remove_tree(dir);
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return EXIT_FAILURE;
  }
  puts("c abi: all checks passed");
  return EXIT_SUCCESS;
}
