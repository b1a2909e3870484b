// The process entry: the application delegate runs the application.
#include "shell/AppDelegate.h"

int main(int argc, char** argv) {
    return shell::AppDelegate::main(argc, argv);
}
