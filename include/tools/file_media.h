// (filled in by the file_media module)
#pragma once
