// Asserts an invariant the platform's way: a failed expression is logged and
// counted, and execution continues. Tests require that none fired.
#pragma once

void zrassert_InTeRnAl(bool ok, const char* expression, const char* file, const char* function, int line);
#define zrassert(expr, file, function, line) zrassert_InTeRnAl(static_cast<bool>(expr), #expr, file, function, line)
#define ZRASSERT(expr) zrassert(expr, __FILE__, __func__, __LINE__)

namespace ZrAssert {
// Number of failed asserts in the process since start or the last Reset.
long Failures();
void Reset();
}  // namespace ZrAssert
