// Every text the addon reports, in one place. Texts with "{0}".."{3}" are
// formatted with fmt's positional placeholders (see report.h); the others are
// used as they stand.
#pragma once

namespace kovren_js {
namespace msg {

// Being inline, each array here has one address across all translation units, and report.cc relies
// on that when it recognises a fixed status text by pointer.
inline constexpr const char kCountWrong[] = "{0} 入参数量异常！";  // 1
inline constexpr const char kTypeWrong[] = "{0} 入参类型异常！";  // 2
inline constexpr const char kExtractFailed[] = "{0} 入参提取异常！{1}";  // 3
inline constexpr const char kExtractUnknown[] = "{0} 入参提取异常！未知！";  // 4
// Listed in kFixedStatusTexts of report.cc, which gives it a cache slot. Pass this array itself: a
// copy with the same characters has another address and takes the uncached path.
inline constexpr const char kNoKernel[] = "对象 Kernel 为空！";  // 5
inline constexpr const char kNoKernelNamed[] = "{0} 对象 Kernel 为空！";  // 6
inline constexpr const char kCountWrongPlain[] = "入参数量异常！";  // 7
inline constexpr const char kTypeWrongPlain[] = "入参类型异常！";  // 8
inline constexpr const char kCancelNotFound[] = "任务取消发起失败！任务信息不存在！";  // 9
// The {0} makes the text vary per call, so it has no cache slot; once formatted into a std::string
// it selects the std::string overload of StatusFailure.
inline constexpr const char kCancelRefused[] = "任务取消发起失败！{0}";  // 10
inline constexpr const char kCancelIssued[] = "任务取消发起完成。";  // 11
inline constexpr const char kTaskArgsWrong[] = "任务参数异常！";  // 12
inline constexpr const char kAsyncAssigned[] = "异步任务下达完成。";  // 13
inline constexpr const char kSyncTimeoutCancelRefused[] = "同步任务处理超时！任务取消发起失败！{0}";  // 14
inline constexpr const char kSyncTimeoutCancelIssued[] = "同步任务处理超时！任务取消发起完成。";  // 15
inline constexpr const char kResultQueueFailed[] = "{0} 结果回调异常！{1}";  // 16
inline constexpr const char kResultFailed[] = "{0} 结果回调异常！{1} {2} {3}";  // 17
inline constexpr const char kResultUnknown[] = "{0} 结果回调异常！{1} {2} 未知！";  // 18
inline constexpr const char kResultNotFound[] = "{0} 结果回调异常！任务 {1} {2} 不存在！";  // 19
// Has no placeholder, yet is not in kFixedStatusTexts: StatusSuccess accepts it and builds an
// uncached status, but StatusFunction would throw for it.
inline constexpr const char kTaskDone[] = "任务处理完成。";  // 20
inline constexpr const char kInstanceExists[] = "{0} 实例 {1} 已经存在！";  // 21
inline constexpr const char kPluginServiceOff[] = "{0} 插件尚未启用！";  // 22
inline constexpr const char kPluginMissing[] = "{0} 插件获取失败！";  // 23
inline constexpr const char kCreateFailed[] = "{0} 实例 {1} 创建异常！{2}";  // 24
// Needs {1} as well as {0}, so it does not suit LibraryFailureText, which supplies the name alone.
inline constexpr const char kCreateUnknown[] = "{0} 实例 {1} 创建异常！未知！";  // 25
inline constexpr const char kAttachMissing[] = "{0} 实例 {1} 获取失败！";  // 26
inline constexpr const char kAttachFailed[] = "{0} 实例 {1} 获取异常！{2}";  // 27
inline constexpr const char kAttachUnknown[] = "{0} 实例 {1} 获取异常！未知！";  // 28
inline constexpr const char kDispatchFailed[] = "{0} 异步任务下达异常！";  // 29
inline constexpr const char kDispatchDone[] = "{0} 异步任务下达完成。";  // 30
inline constexpr const char kInfoQueueFailed[] = "{0} 信息回调异常！{1}";  // 31
inline constexpr const char kInfoFailed[] = "{0} 信息回调异常！{1} {2} {3}";  // 32
inline constexpr const char kInfoUnknown[] = "{0} 信息回调异常！{1} {2} 未知！";  // 33
inline constexpr const char kDataFailed[] = "{0} 数据回调异常！{1} {2} {3}";  // 34
inline constexpr const char kDataUnknown[] = "{0} 数据回调异常！{1} {2} 未知！";  // 35
inline constexpr const char kCallQueueFailed[] = "{0} 调用回调异常！{1}";  // 36
inline constexpr const char kCallFailed[] = "{0} 调用回调异常！{1} {2} {3}";  // 37
inline constexpr const char kCallUnknown[] = "{0} 调用回调异常！{1} {2} 未知！";  // 38
// GatedPluginReceiver::ReturnCall fills this with its own name, func and the caller id: func 7 and
// caller 42 give "ReturnCall 调用回调异常！调用 7 42 不存在！".
inline constexpr const char kCallNotFound[] = "{0} 调用回调异常！调用 {1} {2} 不存在！";  // 39

// A kernel library call made for a script caller threw something that is
// not a std::exception (a std::exception shows its own what() text).
inline constexpr const char kKernelCallUnknown[] = "{0} 内核调用异常！未知！";

// The properties that carry, beside a fixed text, what the failure is
// about: the key a configuration or task read failed at (on the constructor's
// Error, on AssignTask's status) and the plugin a Create constructor refused.
inline constexpr const char kKeyPath[] = "key_path";
inline constexpr const char kPluginName[] = "plugin_name";

}  // namespace msg
}  // namespace kovren_js
