/* pam_authprobe_test.so: a PAM module for authprobe's system tests.  It
 * records what it sees and does what its arguments ask; every line of a
 * test's service file carries the same arguments:
 *   record=PATH          append one line per event to PATH (required)
 *   FUNCTION=CODE        the code pam_sm_FUNCTION returns (default 0)
 *   prompt.FUNCTION=LIST conversations to hold first: calls separated by "/",
 *                        the messages of one call by ",", each given as its
 *                        msg_style number
 *   wait.FUNCTION=PATH   record "wait FUNCTION", then block until PATH exists
 * FUNCTION is authenticate, setcred, acct_mgmt, chauthtok, open_session or
 * close_session; chauthtok holds its conversations in the update pass only.
 * A conversation that fails makes the function return the failure's code.
 *
 * Record lines, fields separated by tabs, "<null>" for a missing value:
 *   call FUNCTION flags=N user=U rhost=R tty=T quenda_reauthtime=V quenda_leasetime=V
 *   conv FUNCTION CODE
 *   answer FUNCTION INDEX TEXT RETCODE
 *   wait FUNCTION
 *   end STATUS        the status that pam_end handed to the data cleanup
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <security/pam_appl.h>
#include <security/pam_modules.h>

#define DATA_NAME "pam_authprobe_test_record"
#define MAX_MESSAGES 32

static const char *argument(int argc, const char **argv, const char *key) {
  size_t length = strlen(key);
  for (int i = 0; i < argc; ++i)
    if (strncmp(argv[i], key, length) == 0 && argv[i][length] == '=') return argv[i] + length + 1;
  return NULL;
}

static const char *shown(const char *text) { return text != NULL ? text : "<null>"; }

static void record(const char *path, const char *format, ...) {
  if (path == NULL) return;
  FILE *out = fopen(path, "a");
  if (out == NULL) return;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fputc('\n', out);
  fclose(out);
}

static void end_of_transaction(pam_handle_t *pamh, void *data, int error_status) {
  (void)pamh;
  record(data, "end\t%d", error_status);
  free(data);
}

static const char *item_text(pam_handle_t *pamh, int type) {
  const void *item = NULL;
  if (pam_get_item(pamh, type, &item) != PAM_SUCCESS) return NULL;
  return item;
}

/* One conversation call with the styles listed in styles ("1,2,5"). */
static int converse(pam_handle_t *pamh, const char *path, const char *function, const char *styles,
                    size_t styles_length) {
  struct pam_message messages[MAX_MESSAGES];
  const struct pam_message *pointers[MAX_MESSAGES];
  char texts[MAX_MESSAGES][16];
  int count = 0;
  const char *at = styles;
  const char *end = styles + styles_length;
  while (at < end && count < MAX_MESSAGES) {
    messages[count].msg_style = atoi(at);
    snprintf(texts[count], sizeof texts[count], "prompt %d", count);
    messages[count].msg = texts[count];
    pointers[count] = &messages[count];
    ++count;
    const char *comma = memchr(at, ',', (size_t)(end - at));
    at = comma != NULL ? comma + 1 : end;
  }
  const void *item = NULL;
  if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || item == NULL) return PAM_CONV_ERR;
  const struct pam_conv *conv = item;
  struct pam_response *responses = NULL;
  int code = conv->conv(count, pointers, &responses, conv->appdata_ptr);
  record(path, "conv\t%s\t%d", function, code);
  if (responses == NULL) return code;
  for (int i = 0; i < count; ++i) {
    record(path, "answer\t%s\t%d\t%s\t%d", function, i, shown(responses[i].resp),
           responses[i].resp_retcode);
    if (responses[i].resp != NULL) {
      memset(responses[i].resp, 0, strlen(responses[i].resp));
      free(responses[i].resp);
    }
  }
  free(responses);
  return code;
}

static int conversations(pam_handle_t *pamh, const char *path, const char *function,
                         const char *list) {
  while (list != NULL && *list != '\0') {
    const char *slash = strchr(list, '/');
    size_t length = slash != NULL ? (size_t)(slash - list) : strlen(list);
    int code = converse(pamh, path, function, list, length);
    if (code != PAM_SUCCESS) return code;
    list = slash != NULL ? slash + 1 : NULL;
  }
  return PAM_SUCCESS;
}

static void wait_for(const char *path, const char *function, const char *go) {
  record(path, "wait\t%s", function);
  const struct timespec pause = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 6000 && access(go, F_OK) != 0; ++i) nanosleep(&pause, NULL);
}

static int act(pam_handle_t *pamh, int flags, int argc, const char **argv, const char *function,
               int converse_now) {
  const char *path = argument(argc, argv, "record");
  const void *data = NULL;
  if (path != NULL && pam_get_data(pamh, DATA_NAME, &data) != PAM_SUCCESS) {
    char *copy = strdup(path);
    if (copy != NULL && pam_set_data(pamh, DATA_NAME, copy, end_of_transaction) != PAM_SUCCESS)
      free(copy);
  }
  record(path, "call\t%s\tflags=%d\tuser=%s\trhost=%s\ttty=%s\tquenda_reauthtime=%s\t"
         "quenda_leasetime=%s",
         function, flags, shown(item_text(pamh, PAM_USER)), shown(item_text(pamh, PAM_RHOST)),
         shown(item_text(pamh, PAM_TTY)), shown(pam_getenv(pamh, "quenda_reauthtime")),
         shown(pam_getenv(pamh, "quenda_leasetime")));
  char key[64];
  if (converse_now) {
    snprintf(key, sizeof key, "prompt.%s", function);
    int code = conversations(pamh, path, function, argument(argc, argv, key));
    if (code != PAM_SUCCESS) return code;
    snprintf(key, sizeof key, "wait.%s", function);
    const char *go = argument(argc, argv, key);
    if (go != NULL) wait_for(path, function, go);
  }
  const char *code = argument(argc, argv, function);
  return code != NULL ? atoi(code) : PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  return act(pamh, flags, argc, argv, "authenticate", 1);
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  return act(pamh, flags, argc, argv, "setcred", 1);
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  return act(pamh, flags, argc, argv, "acct_mgmt", 1);
}

PAM_EXTERN int pam_sm_chauthtok(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  return act(pamh, flags, argc, argv, "chauthtok", (flags & PAM_UPDATE_AUTHTOK) != 0);
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  return act(pamh, flags, argc, argv, "open_session", 1);
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  return act(pamh, flags, argc, argv, "close_session", 1);
}
