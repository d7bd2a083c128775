// tarn.h for the project's own C++ code, whose namespace is `tarn`: a name at global scope cannot
// be both that namespace and the handle's type, so here the handle's type is named tarn_handle.
// It is the same type under another tag: the calls have C linkage, which no tag enters.
#pragma once

#define tarn tarn_handle
#include "tarn.h"
#undef tarn
