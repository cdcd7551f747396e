#pragma once

// Strings, lists and text streams: everything a program needs to build and print text.

#include "platform/api/string16.h"
#include "platform/api/string8.h"
#include "platform/api/text_output.h"
#include "platform/api/vector.h"
