// The program: one window on the main thread, which runs its event loop until the operator
// closes it.
#include <QApplication>
#include <QWidget>

#include "engine/capture_run.h"
#include "os/platform.h"
#include "window/vantrel_gui.h"

int main(int argc, char** argv) {
  int exit_code = 0;
  {
    QApplication qt(argc, argv);
    QWidget root;
    {
      vantrel::VantrelGUI app(&root);
      root.show();
      exit_code = QApplication::exec();
    }
  }
  // A run may still be going on its detached worker thread. Static objects it may be using
  // (the working paths, the engine's tables) must not be destroyed under it, so the process
  // ends here without the exit-time destructors, with the C streams flushed.
  // Its browser goes with the program: the process tree is killed and the profile removed.
  vantrel::end_all_browsers();
  vantrel::platform::exit_now(exit_code);
}
