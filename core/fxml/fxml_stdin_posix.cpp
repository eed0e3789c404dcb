// POSIX streams have no text mode: nothing to switch.
#include "fxml_internal.h"

void fxml::stdin_binary() {}
