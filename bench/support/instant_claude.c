/* A coding-agent program that answers at once, for the turn benchmark.
 *
 * A run (-p / --print) reads its prompt from standard input, appends a line
 * to bench-out.txt in its working folder through a shell command found on
 * PATH (so it passes the agent's exec gate and is accounted), and prints
 * the program's result: with --output-format stream-json an init event
 * first and the result last, otherwise the result object alone. The answer
 * carries the microseconds since the epoch at which the program started and
 * at which it printed its last byte: "rt_start_us=N rt_end_us=M".
 *
 * Any other call (--version, --help, status commands) is passed on to the
 * test fake of the same program (FALLBACK), which knows them all.
 */
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

static long long now_us(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (long long)tv.tv_sec * 1000000LL + tv.tv_usec;
}

int main(int argc, char** argv) {
  const long long start = now_us();
  int run = 0, stream = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-p") == 0 || strcmp(argv[i], "--print") == 0) run = 1;
    if (strcmp(argv[i], "--output-format") == 0 && i + 1 < argc && strcmp(argv[i + 1], "stream-json") == 0) {
      stream = 1;
    }
  }
  if (!run) {
    argv[0] = (char*)FALLBACK;
    execv(FALLBACK, argv);
    perror("instant_claude: " FALLBACK);
    return 127;
  }
  const char* session = "sess-bench-turn";
  if (stream) {
    printf("{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"%s\",\"model\":\"bench\",\"tools\":[]}\n",
           session);
    fflush(stdout);
  }
  char buf[65536];
  while (fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  char line[128];
  snprintf(line, sizeof line, "echo turn at %lld >> bench-out.txt", start);
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("sh", "sh", "-c", line, (char*)NULL);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "instant_claude: the shell command failed\n");
    return 1;
  }
  printf("{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"duration_ms\":1,\"num_turns\":1,"
         "\"result\":\"bench-out.txt 写好了 rt_start_us=%lld rt_end_us=%lld\",\"session_id\":\"%s\","
         "\"usage\":{\"input_tokens\":10,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,"
         "\"output_tokens\":5}}\n",
         start, now_us(), session);
  fflush(stdout);
  return 0;
}
