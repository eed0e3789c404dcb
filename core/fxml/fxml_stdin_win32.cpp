// Standard input opens in text mode on Windows, which would drop carriage
// returns and stop at a Ctrl-Z byte; the parser wants the bytes as they are.
#include <fcntl.h>
#include <io.h>
#include <cstdio>

#include "fxml_internal.h"

void fxml::stdin_binary() { _setmode(_fileno(stdin), _O_BINARY); }
