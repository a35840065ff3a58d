#pragma once
#include "tovrik/pch_core.h"
#include <gtest/gtest.h>
#include <gmock/gmock.h>
