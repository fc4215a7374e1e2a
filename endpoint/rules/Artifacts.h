#pragma once

#include "ArtifactContents.h"
