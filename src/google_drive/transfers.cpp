// GoogleDrive transfers: download into the temp folder (Google Docs as link files) and resumable
// upload of new files and new content in chunks of i64ChunkSize.
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "google_drive.h"
#include "http.h"
#include "tools/file_media.h"
#include "tools/helpers.h"
#include "tools/log.h"
#include "tools/scoped_fd.h"

namespace {

const char kMalwareMessage[] =
    "This file has been identified as malware or spam and cannot be downloaded.";
const char kSourceChanged[] = "Upload file failed. The local file changed during the upload.";
// MD5 of no bytes.
const char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";
// Room for the body of an error answer (a few hundred bytes from the Drive) beyond the size of
// the file: a longer body is cut off instead of filling the disk.
const int64_t kErrorBodyRoom = 65536;

bool SameDigest(const std::string& str_a, const std::string& str_b) {
  return str_a.size() == str_b.size() && strncasecmp(str_a.c_str(), str_b.c_str(), str_a.size()) == 0;
}

// Runs one step on the local file system. A local failure must never read as ENOENT, which the
// engine takes for "the Drive item vanished" and acts on.
template <typename Fn>
void LocalStep(const char* pszWhat, Fn fn) {
  try {
    fn();
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT) throw;
    THROW(pszWhat << ": " << e.what());
  }
}

// The Drive's refusal for a full storage quota is a lack of room like a full disk: thrown at
// once as EDQUOT with the Drive's message, for trying again soon changes nothing.
void ThrowIfQuotaExceeded(int iCode, const std::string& str_body) {
  if (!GoogleDrive::IsStorageQuotaExceeded(iCode, str_body)) return;
  THROW_SYSTEM_MSG(EDQUOT, GoogleDrive::GetErrorMsgFromResponse(
                               str_body, "Upload file failed. The Drive's storage quota is used up."));
}

bool IsPlainDriveId(const std::string& str_id) {
  if (str_id.empty()) return false;
  for (char c : str_id) {
    bool bOk = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    if (!bOk) return false;
  }
  return true;
}

// The byte after the last one a session holds, from the "Range" of a 308 ("bytes=0-N"); 0 when
// the answer has no Range (the session holds nothing).
int64_t NextFromRange(const std::string& str_range) {
  if (str_range.empty()) return 0;
  long long llFirst = -1;
  long long llLast = -1;
  char cTail = 0;
  if (sscanf(str_range.c_str(), "bytes=%lld-%lld%c", &llFirst, &llLast, &cTail) != 2 ||
      llFirst != 0 || llLast < 0) {
    THROW("Upload file failed. Range " << str_range);
  }
  return llLast + 1;
}

// Moves the media's saved position to i64Target. i64StreamPos is where the last read stopped.
// The common case (the session took all that was read) costs nothing; otherwise the bytes before
// the target are read again from the chunk start, or from the start of the file.
void SeekUpload(File_Media& fmFile, int64_t i64StreamPos, int64_t i64Target) {
  if (i64Target == i64StreamPos) {
    fmFile.Update_Pos();
    return;
  }
  if (i64Target > i64StreamPos) {
    THROW("Upload file failed. The session holds " << i64Target << " bytes of "
                                                   << i64StreamPos << " sent.");
  }
  if (i64Target >= fmFile.Get_Pos()) {
    fmFile.Reset_Pos();
  } else {
    int64_t i64Size = fmFile.Get_Size();
    int64_t i64Time = fmFile.GetModifiedTime();
    LocalStep("Reopen upload source", [&] { fmFile.ReopenFile(); });
    if (fmFile.Get_Size() != i64Size || fmFile.GetModifiedTime() != i64Time) {
      THROW("Upload file failed. The local file changed during the upload.");
    }
  }
  fmFile.Set_Leng(i64Target - fmFile.Get_Pos());
  std::vector<char> vBuf(65536);
  while (true) {
    size_t iRead = File_Media::Upload_Callback(vBuf.data(), 1, vBuf.size(), &fmFile);
    if (iRead == 0) break;
    if (iRead == File_Media::kReadAbort) THROW(kSourceChanged);
  }
  if (fmFile.Get_Leng() != 0) THROW("Upload file failed. Short read of the local file.");
  fmFile.Update_Pos();
}

}  // namespace

std::string GoogleDrive::GetTempPath(std::string str_id) {
  // The id becomes a file name: anything but a plain Drive id could climb out of the temp folder.
  if (!IsPlainDriveId(str_id)) THROW("Invalid Drive id for a file name: " << str_id);
  return Path_Join(str_temp_path, str_id);
}

std::unique_ptr<FileInfo> GoogleDrive::GetFile(File_Media& fmFile, std::string str_id) {
  std::string str_temp = GetTempPath(str_id);
  std::unique_ptr<GoogleFile> upEntry = FetchFileInfo(str_id);
  if (upEntry->IsDeleted()) {
    THROW_SYSTEM_MSG(ENOENT, str_id << " is deleted. " << "(" << strerror(ENOENT) << ")");
  }
  // Without a real size and time the copy could never be checked, nor stamped to agree with it.
  if (!upEntry->GetReadError().empty()) THROW("Download file failed. " << upEntry->GetReadError());
  const int64_t i64Size = upEntry->GetSize();
  const std::string str_md5 = upEntry->GetMd5();

  // Only the last component: a missing sync root must not be recreated here. Anyone who can write
  // the sync root can put a link in the folder's place: it is never followed.
  ScopedFd fdTemp;
  try {
    fdTemp = Open_Transfer_Folder(str_temp_path);
  } catch (const std::system_error& e) {
    THROW("Cannot create temp folder " << str_temp_path << ": " << strerror(e.code().value()));
  }
  LocalStep("Open temp file", [&] { fmFile.OpenTemp(std::move(fdTemp), str_temp); });
  fmFile.SetSize(upEntry->GetSize());

  if (upEntry->IsGoogleDoc()) {
    std::string str_link = upEntry->GetDocContent();
    errno = 0;
    size_t iWritten = File_Media::Download_Callback(str_link.data(), 1, str_link.size(), &fmFile);
    if (iWritten < str_link.size()) {
      int iErr = errno;
      if (iErr != 0 && iErr != ENOENT) THROW_SYSTEM_MSG(iErr, strerror(iErr));
      THROW("write file error");
    }
  } else if (i64Size == 0) {
    // Nothing to fetch, unless the Drive's digest says there are bytes after all.
    if (!str_md5.empty() && !SameDigest(str_md5, kEmptyMd5)) {
      THROW("Download file failed. The Drive reports 0 bytes with the MD5 " << str_md5 << ".");
    }
    LOG("GetFile Success empty file\n");
  } else {
    LOG("Temp path: %s\n", str_temp.c_str());
    bool bSetAcknowledgeAbuse = false;
    bool bTokenRefused = false;
    while (true) {
      // The bytes must be those the metadata describes: a body cut short or running long, or one
      // of another revision (the file changed since its metadata was read), is no copy of it.
      const int64_t i64Limit =
          i64Size > INT64_MAX - kErrorBodyRoom ? -1 : i64Size + kErrorBodyRoom;
      fmFile.CheckContent(i64Limit, !str_md5.empty());
      std::unique_ptr<HttpClient> upClient;
      try {
        upClient = files_get_media(str_id, fmFile, bSetAcknowledgeAbuse);
      } catch (const std::runtime_error&) {
        // The local write that aborted the transfer is the failure, with its errno: no space
        // (ENOSPC, EDQUOT) waits for room, a file too large (EFBIG) is not tried again.
        int iErr = fmFile.WriteError();
        if (iErr != 0 && iErr != ENOENT) {
          THROW_SYSTEM_MSG(iErr, "Download file failed. The temp file cannot be written: "
                                     << strerror(iErr));
        }
        if (!fmFile.ContentOverrun()) throw;
        THROW("Download file failed. The Drive sent more than the " << i64Size
                                                                    << " bytes of the file.");
      }
      int iCode = upClient->GetHttpCode();
      if (iCode == 200) {
        LOG("GetFile Success %s http code %d\n", str_id.c_str(), iCode);
        LOG("URL %s\n", upClient->GetUrl().c_str());
        if (fmFile.Get_Received() != i64Size) {
          THROW("Download file failed. Received " << fmFile.Get_Received() << " of the "
                                                  << i64Size << " bytes of the file.");
        }
        const std::string str_got = fmFile.GetContentMd5();
        if (!str_md5.empty() && !SameDigest(str_got, str_md5)) {
          THROW("Download file failed. The MD5 " << str_got << " of the bytes differs from the Drive's "
                                                 << str_md5 << ".");
        }
        break;
      }
      LOG("GetFile Fail %s http code %d\n", str_id.c_str(), iCode);
      LOG("URL %s\n", upClient->GetUrl().c_str());
      if (iCode == 401 && !bTokenRefused) {
        // The request layer has refreshed the token; the refusal went into the file.
        bTokenRefused = true;
        LocalStep("Reopen temp file", [&] { fmFile.ReopenFile(); });
        fmFile.SetSize(i64Size);
        continue;
      }
      std::string str_body = fmFile.GetString();
      if (!bSetAcknowledgeAbuse && bAcknowledgeAbuse &&
          GetErrorMsgFromResponse(str_body, "") == kMalwareMessage) {
        LOG("bSetAcknowledgeAbuse\n");
        bSetAcknowledgeAbuse = true;
        LocalStep("Reopen temp file", [&] { fmFile.ReopenFile(); });
        fmFile.SetSize(i64Size);
        continue;
      }
      THROW(GetErrorMsgFromResponse(str_body, "Download file failed. " + std::to_string(iCode)));
    }
  }

  fmFile.SetCreatedTime(upEntry->GetCreatedTime());
  fmFile.SetModifiedTime(upEntry->GetModifiedTime());
  LocalStep("Close temp file", [&] { fmFile.CloseFile(); });
  return upEntry;
}

std::string GoogleDrive::StartSession(const std::function<std::unique_ptr<HttpClient>()>& fnStart) {
  for (int iAttempt = 1;; ++iAttempt) {
    std::unique_ptr<HttpClient> upClient = fnStart();
    int iCode = upClient->GetHttpCode();
    const std::string& str_body = upClient->GetStringResponse();
    if (iCode == 200) {
      std::string str_session = upClient->GetResponseHeader("Location");
      if (str_session.empty()) THROW("Upload file failed. No session address.");
      return str_session;
    }
    LOG("Code %d Response %s\n", iCode, str_body.c_str());
    ThrowIfQuotaExceeded(iCode, str_body);
    if (iAttempt >= 5) {
      THROW(GetErrorMsgFromResponse(str_body, "Upload file failed. " + std::to_string(iCode)));
    }
    Sleep(1u << iAttempt);
  }
}

std::unique_ptr<HttpClient> GoogleDrive::SendChunks(const std::string& str_session,
                                                    File_Media& fmFile) {
  const int64_t i64Size = fmFile.Get_Size();
  int iFailures = 0;  // over the whole upload; a good chunk does not reset it
  bool bAskSession = false;
  // The stream may stand elsewhere (a media that was just written); start at the saved position.
  fmFile.Reset_Pos();
  int64_t i64StreamPos = fmFile.Get_Pos();

  // Counts one failure; throws the given message once the budget of 4 retries is spent, else
  // waits 2, 4, 8 or 16 s.
  auto fnFailure = [&](const std::string& str_message) {
    if (++iFailures > 4) THROW(str_message);
    Sleep(1u << iFailures);
  };

  while (true) {
    // A session that already holds every byte but did not finish is asked, not sent an empty
    // range.
    if (i64Size > 0 && fmFile.Get_Pos() >= i64Size) bAskSession = true;
    const bool bAsked = bAskSession;
    const int64_t i64ChunkStart = fmFile.Get_Pos();
    std::unique_ptr<HttpClient> upClient;
    try {
      if (bAsked) {
        upClient = upload_resumable_status(str_session, i64Size);
      } else {
        // The stream may stand past the saved position after a failed chunk.
        if (i64StreamPos != i64ChunkStart) {
          fmFile.Reset_Pos();
          i64StreamPos = i64ChunkStart;
        }
        fmFile.Set_Leng(i64ChunkSize);
        int64_t i64Leng = fmFile.Get_Leng();
        try {
          upClient = upload_resumable_chunk(str_session, fmFile);
        } catch (...) {
          i64StreamPos = i64ChunkStart + (i64Leng - fmFile.Get_Leng());
          throw;
        }
        i64StreamPos = i64ChunkStart + (i64Leng - fmFile.Get_Leng());
      }
    } catch (const std::system_error&) {
      throw;
    } catch (const std::runtime_error& e) {
      // A source that changed is sent no further: it goes up whole on a later pass.
      if (fmFile.SourceChanged()) THROW(kSourceChanged);
      // The connection broke: the session may hold part of what was sent, so ask it.
      LOG("upload error %s\n", e.what());
      fnFailure(e.what());
      bAskSession = true;
      continue;
    }

    int iCode = upClient->GetHttpCode();
    const std::string& str_body = upClient->GetStringResponse();
    if (iCode == 200 || iCode == 201) return upClient;
    if (iCode == 410) {
      THROW(GetErrorMsgFromResponse(str_body, "Upload file failed. " + std::to_string(iCode)));
    }
    if (iCode == 308) {
      // Continue from what the session says it holds, not from where the read stopped: a
      // chunk may have been taken only in part.
      int64_t i64Next = NextFromRange(upClient->GetResponseHeader("Range"));
      SeekUpload(fmFile, i64StreamPos, i64Next);
      i64StreamPos = fmFile.Get_Pos();
      bAskSession = false;
      LOG("upload next chunk %ld/%ld\n", static_cast<long>(fmFile.Get_Pos()),
          static_cast<long>(i64Size));
      bool bNoProgress = !bAsked && fmFile.Get_Pos() <= i64ChunkStart;
      bool bStuck = i64Size > 0 && fmFile.Get_Pos() >= i64Size;
      if (bNoProgress || bStuck) fnFailure("Upload file failed. 308");
      continue;
    }
    LOG("upload error %d\n", iCode);
    LOG("upload error %s\n", str_body.c_str());
    ThrowIfQuotaExceeded(iCode, str_body);
    fnFailure(GetErrorMsgFromResponse(str_body, "Upload file failed. " + std::to_string(iCode)));
    // After a server error the session may have kept part of the chunk; a refusal (4xx) kept
    // nothing and the same chunk goes again.
    bAskSession = iCode >= 500;
  }
}

std::unique_ptr<FileInfo> GoogleDrive::PutFile(File_Media& fmFile, std::string str_name,
                                               std::string str_parentID) {
  const int64_t i64Time = fmFile.GetModifiedTime();
  std::string str_session = StartSession([&] {
    Json jsonMeta;
    jsonMeta.AddObject("name", Json(str_name));
    jsonMeta.AddObject("modifiedTime", Json(TimeToString(i64Time)));
    Json jsonParents(Json::Type_Array);
    jsonParents.ArrayAdd(Json(str_parentID));
    jsonMeta.AddObject("parents", jsonParents);
    return upload_resumable(jsonMeta.ToJsonString(), fmFile.Get_Size());
  });
  std::unique_ptr<HttpClient> upFinal = SendChunks(str_session, fmFile);
  std::unique_ptr<GoogleFile> upEntry = ToGoogleFile(*upFinal);

  // A new file that is not right is trashed, so a retry does not leave a wrong copy behind.
  auto fnTrash = [&](const std::string& str_id) {
    try {
      Delete(str_id);
    } catch (const std::runtime_error& e) {
      LOG("Trash %s failed: %s\n", str_id.c_str(), e.what());
    }
  };

  if (!upEntry->GetReadError().empty()) {
    fnTrash(upEntry->GetID());
    THROW("Upload file failed. " << upEntry->GetReadError());
  }

  if (upEntry->GetSize() != fmFile.Get_Size()) {
    LOG("File size %ld %ld.\n", static_cast<long>(upEntry->GetSize()),
        static_cast<long>(fmFile.Get_Size()));
    fnTrash(upEntry->GetID());
    THROW("Uploaded file size not match.");
  }
  if (upEntry->GetModifiedTime() == i64Time) return upEntry;

  LOG("File modifiedtime %ld %ld.\n", static_cast<long>(upEntry->GetModifiedTime()),
      static_cast<long>(i64Time));
  Json jsonPatch;
  jsonPatch.AddObject("modifiedTime", Json(TimeToString(i64Time)));
  std::unique_ptr<HttpClient> upPatch = files_update(upEntry->GetID(), jsonPatch.ToJsonString());
  std::unique_ptr<GoogleFile> upFixed;
  try {
    upFixed = ToGoogleFile(*upPatch);
  } catch (const std::runtime_error&) {
    upFixed.reset();
  }
  if (upFixed && upFixed->GetReadError().empty() && upFixed->GetModifiedTime() == i64Time) {
    return upFixed;
  }
  fnTrash(upEntry->GetID());
  THROW(GetErrorMsgFromResponse(upPatch->GetStringResponse(),
                                "Upload file failed. " + std::to_string(upPatch->GetHttpCode())));
}

std::unique_ptr<FileInfo> GoogleDrive::UpdateFile(File_Media& fmFile, std::string str_id) {
  const int64_t i64Time = fmFile.GetModifiedTime();
  std::string str_session = StartSession([&] {
    Json jsonMeta;
    jsonMeta.AddObject("modifiedTime", Json(TimeToString(i64Time)));
    return update_resumable(str_id, jsonMeta.ToJsonString(), fmFile.Get_Size());
  });
  std::unique_ptr<HttpClient> upFinal = SendChunks(str_session, fmFile);
  std::unique_ptr<GoogleFile> upEntry = ToGoogleFile(*upFinal);
  if (!upEntry->GetReadError().empty()) THROW("Upload file failed. " << upEntry->GetReadError());
  if (upEntry->GetModifiedTime() == i64Time) return upEntry;

  LOG("File modifiedtime %ld %ld.\n", static_cast<long>(upEntry->GetModifiedTime()),
      static_cast<long>(i64Time));
  LOG("Reset modifiedtime\n");
  Json jsonPatch;
  jsonPatch.AddObject("modifiedTime", Json(TimeToString(i64Time)));
  std::unique_ptr<HttpClient> upPatch = files_update(upEntry->GetID(), jsonPatch.ToJsonString());
  std::unique_ptr<GoogleFile> upFixed = ToGoogleFile(*upPatch);
  if (!upFixed->GetReadError().empty()) THROW("Upload file failed. " << upFixed->GetReadError());
  return upFixed;
}
