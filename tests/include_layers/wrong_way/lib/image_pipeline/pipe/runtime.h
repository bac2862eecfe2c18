#pragma once
// The pipeline may use the auto functions below it.
#include "image_pipeline/auto/reaches_up.h"
