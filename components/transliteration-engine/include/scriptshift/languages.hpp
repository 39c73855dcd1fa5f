#pragma once
// The eight language packs.
#include "scriptshift/languages/armenian.hpp"
#include "scriptshift/languages/bulgarian.hpp"
#include "scriptshift/languages/greek.hpp"
#include "scriptshift/languages/latin1.hpp"
#include "scriptshift/languages/makedonian.hpp"
#include "scriptshift/languages/russian.hpp"
#include "scriptshift/languages/serbian.hpp"
#include "scriptshift/languages/ukranian.hpp"
