/* An object that calls the OS directly: the boundary check must refuse it. */
#include <fcntl.h>
int calls_open(const char* path) { return open(path, O_RDONLY); }
