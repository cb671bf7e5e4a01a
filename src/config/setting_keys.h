#pragma once

#include <string_view>

// The names of the settings, as the settings document, the console and the public settings
// answer spell them. Every lookup, default and update rule names a setting through these.
namespace stashly::setting {

inline constexpr std::string_view kFileStorage = "file_storage";
inline constexpr std::string_view kStoragePath = "storage_path";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kDescription = "description";
inline constexpr std::string_view kNotifyTitle = "notify_title";
inline constexpr std::string_view kNotifyContent = "notify_content";
inline constexpr std::string_view kPageExplain = "page_explain";
inline constexpr std::string_view kKeywords = "keywords";
inline constexpr std::string_view kS3AccessKeyId = "s3_access_key_id";
inline constexpr std::string_view kS3SecretAccessKey = "s3_secret_access_key";
inline constexpr std::string_view kS3BucketName = "s3_bucket_name";
inline constexpr std::string_view kS3EndpointUrl = "s3_endpoint_url";
inline constexpr std::string_view kS3RegionName = "s3_region_name";
inline constexpr std::string_view kS3SignatureVersion = "s3_signature_version";
inline constexpr std::string_view kS3Hostname = "s3_hostname";
inline constexpr std::string_view kS3Proxy = "s3_proxy";
inline constexpr std::string_view kMaxSaveSeconds = "max_save_seconds";
inline constexpr std::string_view kAwsSessionToken = "aws_session_token";
inline constexpr std::string_view kOnedriveDomain = "onedrive_domain";
inline constexpr std::string_view kOnedriveClientId = "onedrive_client_id";
inline constexpr std::string_view kOnedriveUsername = "onedrive_username";
inline constexpr std::string_view kOnedrivePassword = "onedrive_password";
inline constexpr std::string_view kOnedriveRootPath = "onedrive_root_path";
inline constexpr std::string_view kOnedriveProxy = "onedrive_proxy";
inline constexpr std::string_view kWebdavRootPath = "webdav_root_path";
inline constexpr std::string_view kWebdavProxy = "webdav_proxy";
inline constexpr std::string_view kAdminToken = "admin_token";
inline constexpr std::string_view kOpenUpload = "openUpload";
inline constexpr std::string_view kUploadSize = "uploadSize";
inline constexpr std::string_view kExpireStyle = "expireStyle";
inline constexpr std::string_view kUploadMinute = "uploadMinute";
inline constexpr std::string_view kEnableChunk = "enableChunk";
inline constexpr std::string_view kWebdavUrl = "webdav_url";
inline constexpr std::string_view kWebdavPassword = "webdav_password";
inline constexpr std::string_view kWebdavUsername = "webdav_username";
inline constexpr std::string_view kOpacity = "opacity";
inline constexpr std::string_view kBackground = "background";
inline constexpr std::string_view kUploadCount = "uploadCount";
inline constexpr std::string_view kThemesSelect = "themesSelect";
inline constexpr std::string_view kErrorMinute = "errorMinute";
inline constexpr std::string_view kErrorCount = "errorCount";
inline constexpr std::string_view kShowAdminAddr = "showAdminAddr";
inline constexpr std::string_view kRobotsText = "robotsText";
inline constexpr std::string_view kThemesChoices = "themesChoices";
inline constexpr std::string_view kPort = "port";

}  // namespace stashly::setting
