// (filled in by the error_manager module)
#pragma once
