// The reload program's file. Started hidden and without arguments by the service's unload; its
// traces carry no tag, since it does not initialise tracing.
#include "HVBotAlertAgentLite.h"

int main() { return LiteEntry(); }
