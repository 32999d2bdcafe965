// The precompiled header of the test programs: the shared set of heavy headers and GoogleTest with
// GoogleMock, which nearly every test unit includes.
#pragma once

#include "pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
