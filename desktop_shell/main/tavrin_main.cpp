// The desktop application `Tavrin`: the dashboard window over its own backend.
#include <gtk/gtk.h>

#include "desktop_shell/gtk_shell.h"
#include "desktop_shell/launch_contract.h"
#include "desktop_shell/posix_system.h"
#include "desktop_shell/tavrin_delegate.h"

int main(int argc, char** argv) {
  using namespace tavrin::shell;
  gtk_init(&argc, &argv);
  g_set_prgname("Tavrin");
  g_set_application_name("Tavrin v1.0");

  PosixSystem system(running_program());
  GlibTimerFactory timers;
  SoupReadyProbe probe;
  DesktopBrowserLauncher browser;
  SteadyWaitClock wait_clock;
  GtkShell shell;
  // Declared after the objects it is given, so it is destroyed before them.
  TavrinDelegate delegate(ShellPorts{system, timers, probe, shell, shell, browser, shell, wait_clock}, DEFAULT_PORT);

  shell.finish_launching(delegate);
  // A quit during launch finds no main loop to stop; entering gtk_main after it would leave the
  // program running with its quit already used up.
  if (!shell.finished()) {
    gtk_main();
  }
  delegate.will_terminate();
  return 0;
}
