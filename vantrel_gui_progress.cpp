// The program: one window on the main thread, which runs its event loop until the operator
// closes it.
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QWidget>

#include "engine/capture_run.h"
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
  // ends here without the exit-time destructors; handlers registered with at_quick_exit run.
  // Its browser goes with the program: the process tree is killed and the profile removed.
  vantrel::end_all_browsers();
  std::fflush(nullptr);
  std::quick_exit(exit_code);
}
