/* Preloaded into the program by tests/boot/boot_test.cpp: its initialiser
 * sends the program the signal whose number DVR_EARLY_SIGNAL holds. A
 * preloaded library's initialiser is the earliest moment other code runs in
 * the program: after the dynamic loader and the program's own
 * pre-initialisers, before any other initialiser and before main. */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void send_early_signal(void) {
  const char* sig = getenv("DVR_EARLY_SIGNAL");
  if (sig && *sig)
    kill(getpid(), atoi(sig));
}
