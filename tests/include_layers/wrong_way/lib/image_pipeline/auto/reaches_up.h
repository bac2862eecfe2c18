#pragma once
// A tree for the include check's own test: an auto function that reaches up
// into the pipeline above it.
#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/pipe/runtime.h"
