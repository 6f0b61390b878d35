#pragma once

#include "auth/LoginPage.h"
