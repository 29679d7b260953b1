// Ovelio's web interface: plain browser script, no framework. Everything goes through the JSON
// API under /api/ and follows the program by polling its state document.
"use strict";

const TOKEN = document.querySelector('meta[name="vovud-token"]').content;

// Every text the interface shows, in Chinese and English.
const I18N = {
  zh: {
    nav_library: "玩法库",
    nav_settings: "设置",
    sidebar_title: "分类",
    all_vovud: "全部玩法",
    topics: "专题",
    hero_title: "玩法库",
    hero_count: "款玩法",
    hero_sub: "离线浏览社区里的全部玩法，挑一个刷进你的 Ovelio。",
    featured_kicker: "Curated by Ovelio",
    featured: "精选推荐",
    featured_badge: "精选",
    tab_all: "全部",
    search_ph: "搜索玩法、作者或介绍",
    sort_newest: "最新",
    sort_downloads: "下载最多",
    sort_hearts: "最受喜欢",
    sort_comments: "评论最多",
    results: (n) => `共 ${n} 款玩法`,
    developer: "开发者",
    install: "安装",
    not_ready: "固件还没有下载，点击后会先下载固件",
    removed: "已下架",
    updated_today: "今天更新",
    updated_yesterday: "昨天更新",
    updated_days: (n) => `${n} 天前更新`,
    empty_title: "没有找到玩法",
    empty_sub: "换个关键词或分类试试。",
    detail_title: "玩法详情",
    tab_intro: "介绍",
    tab_usage: "使用说明",
    tab_changelog: "更新日志",
    nothing_here: "这里还没有内容。",
    flash_device: "刷入设备",
    flash_hint: "刷入会覆盖设备上当前的玩法。",
    open_folder: "打开文件夹",
    open_web: "在社区查看",
    firmware: "固件",
    no_firmware: "该玩法的固件还没有下载，请先更新玩法库。",
    removed_note: "该玩法已从社区下架，本地仍保留了一份。",
    welcome_title: "欢迎使用 Ovelio 玩法社区",
    welcome_sub: "首次使用需要把玩法社区的全部玩法、图片和固件下载到电脑上。下载完成后，不联网也能浏览和刷机。",
    folder_label: "玩法库保存位置",
    change: "更改",
    start_update: "开始下载",
    fact_vovud: "款玩法",
    fact_size: "所需空间",
    fact_free: "可用空间",
    about_n: (n) => `约 ${n}`,
    unknown: "未知",
    path_ph: "输入文件夹的完整路径，例如 /Users/me/Ovelio",
    sync_title: "更新玩法库",
    sync_running: "正在更新玩法库…",
    sync_done: "玩法库已更新",
    sync_failed: "更新失败",
    sync_cancelled: "更新已停止",
    phase_listing: "正在获取玩法列表",
    phase_topics: "正在获取专题和推荐",
    phase_catalog: "正在下载玩法信息和图片",
    phase_firmware: "正在下载固件",
    phase_indexing: "正在整理玩法库",
    phase_moving: "正在移动文件",
    throttled: (s) => `固件服务器限流中，${s} 后自动继续`,
    pill_firmware: "固件",
    pill_wait: "等待",
    browse_while: "玩法信息已就绪，可以先浏览；固件会在后台继续下载。",
    no_fw_btn: "暂无固件",
    fetch_title: "正在下载固件…",
    fetch_wait: (s) => `固件服务器繁忙，请在 ${s} 后重试。`,
    fetch_queue: "已排到固件下载队列的最前面，马上开始…",
    done_count: "已完成",
    failed_count: "失败",
    downloaded: "已下载",
    speed: "速度",
    stop: "停止",
    close: "关闭",
    retry_failed: "重试失败的玩法",
    run_in_bg: "后台运行",
    continue_update: "继续更新",
    added: (n) => `新增 ${n}`,
    updated: (n) => `更新 ${n}`,
    removed_n: (n) => `下架 ${n}`,
    sync_pill: "更新中",
    update_available: "有更新",
    update_now: "立即更新",
    banner_incomplete: "上次更新没有完成，部分玩法还不能刷入。",
    banner_update: (n) => `玩法社区有 ${n} 个新玩法或更新。`,
    move_title: "移动玩法库",
    moving_pill: "移动中",
    flash_title: "刷入设备",
    step_connect: "用 USB 数据线把 Ovelio 连接到电脑，然后选择设备。",
    searching: "正在查找设备…",
    no_ports: "没有找到设备。请检查：① 设备已用 USB 线连到电脑；② 数据线能传数据（有些线只能充电）；③ 换一个 USB 口；④ 仍然没有时，按住 BOOT 键再插入 USB。列表会自动刷新。",
    no_ovelio: "没有找到 Ovelio，下面只有其他串口设备。请插好 Ovelio，列表会自动刷新；不确定时不要选其他设备。",
    r_not_seen: "还没有发现任何 Ovelio。请检查数据线能传数据、换一个 USB 口，或按住 BOOT 键再插入 USB。",
    r_waited: (s, max) => `已等待 ${s} 秒（最多 ${max} 秒）`,
    err_no_device: "没有找到设备：所选的串口已经不在了。请插好设备，点\"刷新\"后重新选择。",
    port_recommended: "Ovelio",
    refresh: "刷新",
    start_flash: "开始刷入",
    cancel: "取消",
    flash_warn: "刷入过程中请勿拔出设备或关闭本程序。",
    stage_checking: "正在检查固件",
    stage_connecting: "正在连接设备",
    stage_writing: "正在写入固件",
    stage_verifying: "正在校验",
    stage_resetting: "正在重启设备",
    flash_done: "刷入完成",
    flash_done_sub: "设备已自动重启，可以开始玩了",
    flash_done_replug: "设备没有自动重启，请拔插一次 USB。",
    flash_failed: "刷入失败",
    retry: "重试",
    done: "完成",
    log: "日志",
    chip: "芯片",
    mac: "MAC 地址",
    flash_size: "Flash 容量",
    settings_title: "设置",
    s_library: "玩法库",
    s_library_sub: "玩法信息、图片和固件都保存在这个文件夹里。",
    change_dir: "更改文件夹",
    reveal: "打开文件夹",
    reveal_win: "在资源管理器中显示",
    usage: "已用空间",
    files: "文件数",
    free: "可用空间",
    s_data: "数据",
    s_data_sub: "玩法信息和固件来自玩法社区，随时可以更新。",
    last_sync: "上次更新",
    never: "从未",
    vovud_ready: "可刷入 / 全部",
    check_update: "检查更新",
    checking: "正在检查…",
    up_to_date: "已经是最新的。",
    status: "状态",
    complete: "完整",
    incomplete: "不完整",
    s_language: "语言",
    lang_auto: "跟随系统",
    s_about: "关于",
    version: "版本",
    worker: "刷机组件",
    worker_ok: "正常",
    worker_missing: "缺失",
    source: "数据来源",
    move_q: "要把现有的玩法一起移到新文件夹吗？",
    move_yes: "一起移动",
    move_no: "不移动，直接切换",
    move_no_sub: "新目录中没有玩法时，需要重新下载。",
    dir_changed: "玩法库文件夹已更改。",
    saved: "已保存。",
    err_network: "网络连接失败，请检查网络后重试。",
    err_disk_space: "磁盘空间不足。",
    err_busy: "有任务正在进行，请稍后再试。",
    err_target: "无法写入所选目录。",
    err_not_empty: "新目录不是空的，请选择一个空文件夹。",
    err_path: "目录无效。",
    err_wrong_chip: "检测到的芯片不是 ESP32-C3，这不是 Ovelio。",
    err_secure: "设备开启了安全启动或 Flash 加密，无法刷入。",
    err_flash_size: "设备 Flash 容量不足 8 MB。",
    err_connect: "无法连接设备。请重新插拔数据线后重试；如仍失败，按住 BOOT 键再插入 USB。",
    err_checksum: "固件校验失败，请重新更新玩法库。",
    err_image: "固件文件无效。",
    err_image_chip: "该固件不是为 Ovelio (ESP32-C3) 构建的。",
    err_worker: "刷机组件不可用。",
    err_other: "发生错误。",
    err_no_picker: "请直接输入文件夹路径。",
    driver_missing: "电脑没有给 Ovelio 的串口装驱动（Windows 7/8 需要手动安装一次）。点\"安装驱动\"，在弹出的窗口里点\"是\"，如果提示\"无法验证发布者\"，选\"始终安装此驱动程序软件\"。装好后重新插拔设备。",
    driver_install: "安装驱动",
    driver_installing: "正在安装驱动…",
    driver_done: "驱动已装好，请重新插拔设备。",
    err_driver: "驱动没有装好。可以按 docs/WINDOWS-7.md 用 Zadig 手动安装。",
    err_rate_limited: "固件服务器繁忙，请稍后重试。",
    err_no_firmware: "这个玩法没有可下载的固件。",
    err_not_ready: "固件还没有下载。",
    nav_restore: "设备工具",
    tools_title: "设备工具",
    tools_lead: "备份或恢复 Ovelio 上的固件。两个工具都会自动找到设备，不用选串口。",
    restore_title: "恢复出厂固件",
    backup_title: "备份固件",
    backup_lead: "把设备上现有的固件完整读出来，保存到电脑上（8 MB）。只读取，不会改动设备。刷入新玩法或恢复出厂前，可以先备份一份。",
    backup_start: "开始备份",
    backup_again: "再备份一次",
    b_idle_sub: "连接一台 Ovelio 后点“开始备份”；等待连接时按提示拔插一次 USB。",
    b_backup: "正在读取固件",
    b_backup_sub: "大约需要 1–3 分钟，请保持设备连接",
    b_verifying: "正在校验备份",
    b_verifying_sub: "和设备上的内容逐字节比对",
    b_done: "备份完成",
    b_done_sub: "整片 Flash 已保存到电脑上。",
    b_failed: "备份失败",
    b_saved_to: "保存位置",
    b_warn: "备份过程中请勿拔出设备。备份只读取设备，不会写入任何内容。",
    r_busy_backup: "正在备份固件，完成后才能开始其他操作。",
    r_busy_restore: "正在恢复出厂，完成后才能开始其他操作。",
    restore_lead: "把 Ovelio 恢复成出厂固件。适用于刷入玩法后无法启动、反复重启，或连接电脑后很快断开的情况。",
    restore_step1: "只连接一台需要恢复的 Ovelio",
    restore_step2: "点击“一键恢复出厂”；等待连接时，按提示拔插一次 USB",
    restore_start: "一键恢复出厂",
    restore_confirm: "请确认电脑只连接了一台 Ovelio。开始后请勿拔线，也不要关闭本程序。",
    restore_go: "确认，开始恢复",
    r_warn: "恢复过程中请勿拔出设备或关闭本程序。",
    restore_stop: "停止",
    restore_stopping: "正在停止…",
    restore_again: "再恢复一台",
    r_idle: "准备就绪",
    r_idle_sub: "连接好设备后，点下面的按钮开始。",
    r_preparing: "正在准备",
    r_preparing_sub: "正在检查内置的出厂固件",
    r_waiting: "正在等待设备",
    r_replug: "如果设备没有出现，请拔插一次 USB。",
    r_multiple: "检测到多台设备，请只保留需要恢复的那一台。",
    r_code43: (p) => `Windows 报告设备 USB 异常（${p}），请拔插一次设备。`,
    r_connecting: "正在连接设备",
    r_connecting_sub: "正在识别芯片并读取设备信息",
    r_backup: "正在备份",
    r_backup_sub: "写入之前，先把设备上的内容备份到电脑",
    r_writing: "正在写入出厂固件",
    r_writing_sub: "请勿拔线，也不要关闭本程序",
    r_verifying: "正在校验",
    r_verifying_sub: "逐段核对写入的内容，并确认身份区没有变化",
    r_resetting: "正在重启设备",
    r_resetting_sub: "马上就好",
    r_done: "恢复完成",
    r_done_sub: "设备已自动重启，出厂固件已经恢复。",
    r_done_replug: "设备没有自动重启，请拔插一次 USB。",
    r_failed: "恢复失败",
    r_failed_sub: "设备的身份区没有被改动。保持连接，直接重试即可。",
    r_cancelled: "已停止",
    r_cancelled_sub: "设备没有被写入，可以随时重新开始。",
    r_busy_flash: "正在刷入玩法，完成后才能恢复出厂。",
    r_blank_id: "设备的身份区（序列号和密钥）是空的。出厂固件已写入，但设备可能无法联网认证，请联系 Tallowick 并提供 MAC 地址。",
    r_unknown_id: "没有在设备的身份区找到完整的序列号和密钥。如果设备无法联网认证，请联系 Tallowick 并提供 MAC 地址。",
    open_backup: "打开备份文件夹",
    r_options: "选项",
    r_backup_dir: "备份文件夹",
    r_full: "同时备份整片 Flash（推荐，约 8 MB，多花 1–2 分钟）",
    r_safety: "恢复时不会擦除整片 Flash，也不会改写设备的身份区（序列号和密钥）。写入前会先备份，写入后会逐段校验。",
    r_fw: "出厂固件",
    restore_link: "设备无法启动？试试恢复出厂固件",
    cardid_overwritten: "这个玩法覆盖了设备的身份区（序列号和密钥）。改动前的内容已备份到备份文件夹，需要时可联系 Tallowick 恢复。",
    err_not_found: "150 秒内没有找到设备。请关闭其他串口工具，按住 BOOT 键再插入 USB 后重试。",
    err_firmware: "内置的出厂固件校验失败，请重新安装本程序。",
    err_backup: "读取设备备份失败，请拔插设备后重试。",
    err_write: "写入或校验出厂固件失败。请不要拔线，直接再恢复一次。",
    err_cardid_changed: "严重错误：设备身份区在恢复过程中发生了变化。请停止使用这台设备，并联系 Tallowick。",
    err_backup_dir: "无法写入备份目录。",
    err_not_cancellable: "已开始写入，为避免设备损坏，会等写入和校验完成。",
    err_cancelled: "已停止。",
    flash_play_missing: "这个玩法已经不在玩法库里了，请关闭后重新打开玩法库。",
    flash_err_write: "写入固件时出错，设备可能被拔出了。请重新连接设备后重试；如果设备无法启动，可以恢复出厂固件。",
    reading_library: "正在读取玩法库…",
  },
  en: {
    nav_library: "Library",
    nav_settings: "Settings",
    sidebar_title: "Categories",
    all_vovud: "All apps",
    topics: "Topics",
    hero_title: "App library",
    hero_count: "apps",
    hero_sub: "Browse every app from the community offline, and install one on your Ovelio.",
    featured_kicker: "Curated by Ovelio",
    featured: "Featured",
    featured_badge: "Pick",
    tab_all: "All",
    search_ph: "Search apps, authors or descriptions",
    sort_newest: "Newest",
    sort_downloads: "Downloads",
    sort_hearts: "Likes",
    sort_comments: "Comments",
    results: (n) => `${n} apps`,
    developer: "By",
    install: "Install",
    not_ready: "The firmware is not downloaded yet; it downloads first",
    removed: "Removed",
    updated_today: "Updated today",
    updated_yesterday: "Updated yesterday",
    updated_days: (n) => `Updated ${n}d ago`,
    empty_title: "No apps found",
    empty_sub: "Try other words or another category.",
    detail_title: "App details",
    tab_intro: "About",
    tab_usage: "How to use",
    tab_changelog: "Changelog",
    nothing_here: "Nothing here yet.",
    flash_device: "Install on device",
    flash_hint: "Installing replaces the app currently on the device.",
    open_folder: "Show folder",
    open_web: "View in community",
    firmware: "Firmware",
    no_firmware: "This firmware has not been downloaded yet. Update the library first.",
    removed_note: "This app was removed from the community; a local copy is kept.",
    welcome_title: "Welcome to the Ovelio App Library",
    welcome_sub: "First, download every app, image and firmware from the community to this computer. After that you can browse and install apps without a network.",
    folder_label: "Library folder",
    change: "Change",
    start_update: "Start download",
    fact_vovud: "apps",
    fact_size: "disk space",
    fact_free: "free here",
    about_n: (n) => `about ${n}`,
    unknown: "unknown",
    path_ph: "Full folder path, e.g. /Users/me/Ovelio",
    sync_title: "Library update",
    sync_running: "Updating the library…",
    sync_done: "Library updated",
    sync_failed: "Update failed",
    sync_cancelled: "Update stopped",
    phase_listing: "Fetching the app list",
    phase_topics: "Fetching topics and picks",
    phase_catalog: "Downloading app info and pictures",
    phase_firmware: "Downloading firmware",
    phase_indexing: "Writing the library index",
    phase_moving: "Moving files",
    throttled: (s) => `The firmware server is rate limiting; resuming in ${s}`,
    pill_firmware: "Firmware",
    pill_wait: "Waiting",
    browse_while: "App info is ready to browse; firmware keeps downloading in the background.",
    no_fw_btn: "No firmware",
    fetch_title: "Downloading the firmware…",
    fetch_wait: (s) => `The firmware server is busy. Try again in ${s}.`,
    fetch_queue: "Moved to the front of the firmware downloads; starting soon…",
    done_count: "Done",
    failed_count: "Failed",
    downloaded: "Downloaded",
    speed: "Speed",
    stop: "Stop",
    close: "Close",
    retry_failed: "Retry failed apps",
    run_in_bg: "Run in background",
    continue_update: "Continue update",
    added: (n) => `${n} new`,
    updated: (n) => `${n} updated`,
    removed_n: (n) => `${n} removed`,
    sync_pill: "Updating",
    update_available: "Updates available",
    update_now: "Update now",
    banner_incomplete: "The last update did not finish; some apps cannot be installed yet.",
    banner_update: (n) => `${n} new or updated apps are available.`,
    move_title: "Move the library",
    moving_pill: "Moving",
    flash_title: "Install on device",
    step_connect: "Connect your Ovelio with a USB data cable, then pick the device.",
    searching: "Looking for devices…",
    no_ports: "No device found. Check that: ① the device is connected by USB; ② the cable carries data (some only charge); ③ another USB port helps; ④ if not, hold BOOT while plugging in USB. The list refreshes by itself.",
    no_ovelio: "No Ovelio found; only other serial devices are listed. Plug in the Ovelio and the list refreshes by itself. Do not pick another device unless you are sure.",
    r_not_seen: "No Ovelio has appeared yet. Check that the cable carries data, try another USB port, or hold BOOT while plugging in USB.",
    r_waited: (s, max) => `Waited ${s} s (up to ${max} s)`,
    err_no_device: "Device not found: the selected port is gone. Plug in the device, click Refresh and choose it again.",
    port_recommended: "Ovelio",
    refresh: "Refresh",
    start_flash: "Start install",
    cancel: "Cancel",
    flash_warn: "Do not unplug the device or quit the app while installing.",
    stage_checking: "Checking the firmware",
    stage_connecting: "Connecting to the device",
    stage_writing: "Writing the firmware",
    stage_verifying: "Verifying",
    stage_resetting: "Restarting the device",
    flash_done: "Installed",
    flash_done_sub: "the device restarted and is ready to play",
    flash_done_replug: "The device did not restart by itself. Unplug and replug USB once.",
    flash_failed: "Install failed",
    retry: "Retry",
    done: "Done",
    log: "Log",
    chip: "Chip",
    mac: "MAC address",
    flash_size: "Flash size",
    settings_title: "Settings",
    s_library: "Library",
    s_library_sub: "App info, pictures and firmware are kept in this folder.",
    change_dir: "Change folder",
    reveal: "Show folder",
    reveal_win: "Show in Explorer",
    usage: "Used",
    files: "Files",
    free: "Free",
    s_data: "Data",
    s_data_sub: "App info and firmware come from the community and can be updated at any time.",
    last_sync: "Last update",
    never: "Never",
    vovud_ready: "Ready / all",
    check_update: "Check for updates",
    checking: "Checking…",
    up_to_date: "Everything is up to date.",
    status: "Status",
    complete: "Complete",
    incomplete: "Incomplete",
    s_language: "Language",
    lang_auto: "System",
    s_about: "About",
    version: "Version",
    worker: "Flashing component",
    worker_ok: "Ready",
    worker_missing: "Missing",
    source: "Source",
    move_q: "Move your apps to the new folder as well?",
    move_yes: "Move them",
    move_no: "Just switch",
    move_no_sub: "If the new folder has no apps, download them again.",
    dir_changed: "Library folder changed.",
    saved: "Saved.",
    err_network: "Network error. Check your connection and try again.",
    err_disk_space: "Not enough disk space.",
    err_busy: "Another task is running. Try again later.",
    err_target: "Cannot write to the selected folder.",
    err_not_empty: "The new folder is not empty. Choose an empty folder.",
    err_path: "Invalid folder.",
    err_wrong_chip: "The detected chip is not ESP32-C3, so this is not an Ovelio.",
    err_secure: "Secure Boot or Flash Encryption is enabled; cannot install.",
    err_flash_size: "The device flash is smaller than 8 MB.",
    err_connect: "Cannot connect to the device. Reconnect the cable and retry; if it still fails, hold BOOT while plugging in USB.",
    err_checksum: "Firmware check failed. Update the library again.",
    err_image: "Invalid firmware file.",
    err_image_chip: "This firmware is not built for Ovelio (ESP32-C3).",
    err_worker: "The flashing component is unavailable.",
    err_other: "Something went wrong.",
    err_no_picker: "Type the folder path instead.",
    driver_missing: "This PC has no driver for the Ovelio serial port (Windows 7/8 need it installed once). Click \"Install driver\", answer \"Yes\", and if Windows cannot verify the publisher choose \"Install this driver software anyway\". Then reconnect the device.",
    driver_install: "Install driver",
    driver_installing: "Installing the driver…",
    driver_done: "Driver installed. Reconnect the device.",
    err_driver: "The driver was not installed. See docs/WINDOWS-7.md to install it with Zadig.",
    err_rate_limited: "The firmware server is busy. Try again later.",
    err_no_firmware: "This app has no downloadable firmware.",
    err_not_ready: "Firmware not downloaded yet.",
    nav_restore: "Device tools",
    tools_title: "Device tools",
    tools_lead: "Back up or restore the firmware on an Ovelio. Both tools find the device by themselves; no port to choose.",
    restore_title: "Factory restore",
    backup_title: "Firmware backup",
    backup_lead: "Read the whole firmware on the device and save it on this computer (8 MB). It only reads; the device is not changed. Make one before installing an app or restoring.",
    backup_start: "Start backup",
    backup_again: "Back up again",
    b_idle_sub: "Connect one Ovelio and click “Start backup”; replug USB once if asked while it waits.",
    b_backup: "Reading the firmware",
    b_backup_sub: "About 1–3 minutes; keep the device connected",
    b_verifying: "Verifying the backup",
    b_verifying_sub: "Comparing it with the device",
    b_done: "Backup complete",
    b_done_sub: "The whole flash is saved on this computer.",
    b_failed: "Backup failed",
    b_saved_to: "Saved to",
    b_warn: "Do not unplug the device during the backup. It only reads; nothing is written to the device.",
    r_busy_backup: "A firmware backup is running. Wait for it to finish.",
    r_busy_restore: "A factory restore is running. Wait for it to finish.",
    restore_lead: "Put the factory firmware back on an Ovelio. Use it when the device will not start after installing an app, keeps rebooting, or disconnects soon after you plug it in.",
    restore_step1: "Connect only the Ovelio you want to restore",
    restore_step2: "Click “Restore factory firmware”; while it waits, unplug and replug USB once if asked",
    restore_start: "Restore factory firmware",
    restore_confirm: "Make sure only one Ovelio is connected. Do not unplug it or close the app once it starts.",
    restore_go: "Yes, restore now",
    r_warn: "Do not unplug the device or quit the app during the restore.",
    restore_stop: "Stop",
    restore_stopping: "Stopping…",
    restore_again: "Restore another",
    r_idle: "Ready",
    r_idle_sub: "Connect the device, then press the button below.",
    r_preparing: "Preparing",
    r_preparing_sub: "Checking the bundled factory firmware",
    r_waiting: "Waiting for the device",
    r_replug: "If nothing happens, unplug and replug USB once.",
    r_multiple: "More than one device is connected. Keep only the one to restore.",
    r_code43: (p) => `Windows reports a USB error on ${p}. Unplug and replug the device once.`,
    r_connecting: "Connecting",
    r_connecting_sub: "Identifying the chip and reading the device",
    r_backup: "Backing up",
    r_backup_sub: "Saving what is on the device before anything is written",
    r_writing: "Writing the factory firmware",
    r_writing_sub: "Keep it plugged in and keep the app open",
    r_verifying: "Verifying",
    r_verifying_sub: "Checking every segment and that the identity area is unchanged",
    r_resetting: "Restarting the device",
    r_resetting_sub: "Almost done",
    r_done: "Restore complete",
    r_done_sub: "The device restarted with its factory firmware.",
    r_done_replug: "The device did not restart by itself. Unplug and replug USB once.",
    r_failed: "Restore failed",
    r_failed_sub: "The identity area was not touched. Keep the device connected and try again.",
    r_cancelled: "Stopped",
    r_cancelled_sub: "Nothing was written to the device. You can start again at any time.",
    r_busy_flash: "An app is being installed. Wait for it to finish first.",
    r_blank_id: "The device identity area (serial number and keys) is empty. The factory firmware is installed, but the device may fail to sign in online. Contact Tallowick with the MAC address.",
    r_unknown_id: "No complete serial number and keys were found in the identity area. If the device cannot sign in online, contact Tallowick with the MAC address.",
    open_backup: "Open backup folder",
    r_options: "Options",
    r_backup_dir: "Backup folder",
    r_full: "Also back up the whole flash (recommended; about 8 MB, 1–2 extra minutes)",
    r_safety: "The restore never erases the whole flash and never rewrites the identity area (serial number and keys). It backs up first and verifies every segment afterwards.",
    r_fw: "Factory firmware",
    restore_link: "Device won't start? Try a factory restore",
    cardid_overwritten: "This app overwrote the device identity area (serial number and keys). The previous contents are in the backup folder; contact Tallowick if you need them restored.",
    err_not_found: "No device was found within 150 seconds. Close other serial tools, then hold BOOT while plugging in USB and try again.",
    err_firmware: "The bundled factory firmware failed its check. Reinstall the app.",
    err_backup: "Reading the backup from the device failed. Replug it and try again.",
    err_write: "Writing or verifying the factory firmware failed. Keep it plugged in and restore again.",
    err_cardid_changed: "Serious error: the identity area changed during the restore. Stop using this device and contact Tallowick.",
    err_backup_dir: "Cannot write to the backup folder.",
    err_not_cancellable: "Writing has started. To protect the device it will finish writing and verifying first.",
    err_cancelled: "Stopped.",
    flash_play_missing: "This app is no longer in the library. Close this and open the library again.",
    flash_err_write: "Writing the firmware failed; the device may have been unplugged. Reconnect it and retry. If it no longer starts, restore the factory firmware.",
    reading_library: "Reading the library…",
  },
};

// ---------------------------------------------------------------------------------------------
// Language

let LANG = "zh";

function t(key, ...args) {
  let v = I18N[LANG][key];
  if (v === undefined) v = I18N.zh[key];
  if (v === undefined) return key;
  return typeof v === "function" ? v(...args) : v;
}

function pick(text) {
  if (!text) return "";
  const zh = text.zh || "";
  const en = text.en || "";
  return LANG === "en" ? en || zh : zh || en;
}

function resolveLang() {
  const st = S.server;
  const setting = st ? st.language : "auto";
  if (setting === "zh" || setting === "en") return setting;
  if (st && (st.systemLanguage === "zh" || st.systemLanguage === "en")) return st.systemLanguage;
  const browser = navigator.language || "";
  if (!browser) return "zh";
  return browser.toLowerCase().startsWith("zh") ? "zh" : "en";
}

async function setLanguage(setting) {
  try {
    await api("settings", { language: setting });
    S.server.language = setting;
    render();
  } catch (err) {
    showError(err);
  }
}

// ---------------------------------------------------------------------------------------------
// Icons: strokes in the current text colour on a 24-unit box.

function icon(size, width, paths) {
  return `<svg class="icon" width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="${width}" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${paths}</svg>`;
}

const ICON = {
  search: icon(16, 2, '<circle cx="11" cy="11" r="7"/><path d="M20 20l-3.6-3.6"/>'),
  download: icon(14, 2, '<path d="M12 4v11"/><path d="M7 10l5 5 5-5"/><path d="M5 20h14"/>'),
  heart: icon(13, 2, '<path d="M12 20s-7-4.4-9-8.6C1.6 8.4 3.4 5 6.8 5c2 0 3.4 1.1 5.2 3 1.8-1.9 3.2-3 5.2-3 3.4 0 5.2 3.4 3.8 6.4-2 4.2-9 8.6-9 8.6z"/>'),
  bookmark: icon(13, 2, '<path d="M6 4h12v16l-6-4-6 4z"/>'),
  chat: icon(13, 2, '<path d="M4 5h16v11H9l-5 4z"/>'),
  close: icon(14, 2.2, '<path d="M6 6l12 12M18 6L6 18"/>'),
  left: icon(14, 2.2, '<path d="M15 5l-7 7 7 7"/>'),
  right: icon(14, 2.2, '<path d="M9 5l7 7-7 7"/>'),
  folder: icon(18, 2, '<path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z"/>'),
};

// ---------------------------------------------------------------------------------------------
// Client state

const S = {
  restore: { full: true, confirm: false, logOpen: false },
  server: undefined,
  catalog: undefined,
  catalogKey: "",
  byId: new Map(),
  bySlug: new Map(),
  view: { cat: "all", tab: "all", q: "", sort: "newest" },
  limit: 60,
  detail: { slug: undefined, img: 0, tab: "intro" },
  modal: undefined,
  flash: { slug: undefined, ports: undefined, port: "", scanning: false, scanTimer: undefined, fetchError: undefined, starting: false },
  pendingDir: "",
  checking: false,
  readyVersion: undefined,
  driverBusy: false,
  welcomeBusy: false,
};

let pollTimer;
let syncWasRunning = false;
let lastHash;
let lastRenderedRoute;

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------------------------
// JSON API and toasts

async function api(path, body) {
  const init = { headers: { "X-Vezed-Token": TOKEN }, cache: "no-store" };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch("/api/" + path, init);
  const text = await res.text();
  let data;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch (_) {
      data = undefined;
    }
  }
  if (res.status < 200 || res.status > 299) {
    const message = (data && typeof data.error === "string" && data.error) || text.trim() || res.statusText;
    const err = new Error(message);
    err.code = data && typeof data.code === "string" ? data.code : undefined;
    throw err;
  }
  return data;
}

let toastTimer;
function toast(message, isError) {
  const el = $("toast");
  el.textContent = message;
  el.className = isError ? "toast error" : "toast";
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.hidden = true;
  }, 3800);
}

function errText(code, message) {
  if (code && I18N.zh["err_" + code] !== undefined) return t("err_" + code);
  return message || t("err_other");
}

function showError(err) {
  toast(errText(err && err.code, err && err.message), true);
}

// ---------------------------------------------------------------------------------------------
// Shared formatting

function esc(v) {
  if (v === undefined || v === null) return "";
  return String(v)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

function media(path) {
  if (!path) return "";
  return "/media/" + String(path).split("/").map(encodeURIComponent).join("/");
}

function fmtBytes(n) {
  if (n === undefined || n === null || Number.isNaN(Number(n))) return "—";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = Number(n);
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return (u < 2 ? String(Math.round(v)) : v.toFixed(1)) + " " + units[u];
}

function fmtNum(n) {
  const v = Number(n) || 0;
  if (v >= 10000) return LANG === "zh" ? (v / 10000).toFixed(1) + "万" : Math.round(v / 1000) + "k";
  return String(v);
}

function fmtTime(text) {
  if (!text || text.startsWith("0001-")) return t("never");
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return t("never");
  return d.toLocaleString(LANG === "zh" ? "zh-CN" : "en-US", { hour12: false });
}

function isZeroTime(text) {
  return !text || text.startsWith("0");
}

function countdown(text) {
  if (isZeroTime(text)) return "";
  const ms = new Date(text).getTime() - Date.now();
  if (!(ms > 0)) return "";
  const s = Math.ceil(ms / 1000);
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

// Play descriptions, instructions and changelogs: paragraphs, headings, lists, bold and code.
function prose(text) {
  if (!text || !String(text).trim()) return `<p class="muted">${esc(t("nothing_here"))}</p>`;
  const lines = esc(String(text).replace(/\r\n?/g, "\n")).split("\n").map((l) => l.trim());
  const inline = (s) => s.replace(/\*\*(.+?)\*\*/g, "<b>$1</b>").replace(/`([^`]+)`/g, "<code>$1</code>");
  let out = "";
  let para = [];
  let list = "";
  const endPara = () => {
    if (para.length) out += "<p>" + para.join("<br>") + "</p>";
    para = [];
  };
  const endList = () => {
    if (list) out += `</${list}>`;
    list = "";
  };
  const item = (kind, body) => {
    endPara();
    if (list !== kind) {
      endList();
      out += `<${kind}>`;
      list = kind;
    }
    out += "<li>" + inline(body) + "</li>";
  };
  for (const line of lines) {
    let m;
    if (!line) {
      endPara();
      endList();
    } else if ((m = line.match(/^#{1,6}\s+(.+)$/)) || (m = line.match(/^【(.+)】$/))) {
      endPara();
      endList();
      out += "<h4>" + inline(m[1]) + "</h4>";
    } else if ((m = line.match(/^(?:[-*•·]|&#39;)\s+(.*)$/))) {
      item("ul", m[1]);
    } else if ((m = line.match(/^\d+[.)、]\s*(.*)$/))) {
      item("ol", m[1]);
    } else {
      endList();
      para.push(inline(line));
    }
  }
  endPara();
  endList();
  return out;
}

// Progress bars: markup gives the fill's width in data-w. After a redraw a bar starts at the
// width its predecessor had and slides to the new one from the next frame on, so following a job
// never forces a layout of its own.
function applyWidths(root, before) {
  const bars = Array.from(root.querySelectorAll("[data-w]"));
  const target = (el) => Math.max(0, Math.min(100, Number(el.dataset.w) || 0)) + "%";
  const slide = [];
  bars.forEach((el, i) => {
    if (before && before[i] && before[i] !== target(el)) {
      el.style.width = before[i];
      slide.push(el);
    } else {
      el.style.width = target(el);
    }
  });
  if (slide.length) {
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        for (const el of slide) el.style.width = target(el);
      }),
    );
  }
}

function barWidths(root) {
  return root ? Array.from(root.querySelectorAll("[data-w]"), (el) => el.style.width) : [];
}

// Replaces an element's content with markup and sizes its bars; markup equal to what the element
// already shows changes nothing. False when nothing changed.
const shownHTML = new WeakMap();
function redraw(el, html) {
  if (shownHTML.get(el) === html) return false;
  const before = barWidths(el);
  el.innerHTML = html;
  shownHTML.set(el, html);
  applyWidths(el, before);
  return true;
}

// Timings for the benchmark: a measure per event, dropped from the buffer at once so a long-lived
// page keeps nothing (an observer still sees each one). Style and layout are done here rather
// than before the next frame, so the measure holds them; the browser would do them anyway.
function measure(name, start) {
  void document.body.offsetHeight;
  performance.measure(name, { start, end: performance.now() });
  performance.clearMeasures(name);
}

// ---------------------------------------------------------------------------------------------
// Routes

function parseRoute() {
  const hash = location.hash.replace(/^#/, "") || "/";
  const at = hash.indexOf("?");
  const path = at < 0 ? hash : hash.slice(0, at);
  const query = new URLSearchParams(at < 0 ? "" : hash.slice(at + 1));
  if (path.startsWith("/play/")) {
    let slug;
    try {
      slug = decodeURIComponent(path.slice(6));
    } catch (_) {
      slug = ""; // a malformed escape names no play
    }
    return { name: "library", play: slug, query };
  }
  if (path === "/settings") return { name: "settings", query };
  if (path === "/restore") return { name: "restore", query };
  return { name: "library", play: undefined, query };
}

function libraryHash(v) {
  const q = new URLSearchParams();
  if (v.cat !== "all") q.set("cat", v.cat);
  if (v.tab !== "all") q.set("tab", v.tab);
  if (v.q) q.set("q", v.q);
  if (v.sort !== "newest") q.set("sort", v.sort);
  const s = q.toString();
  return "#/" + (s ? "?" + s : "");
}

function applyRoute() {
  const r = parseRoute();
  if (r.name === "library") {
    if (r.play === undefined) {
      S.view = {
        cat: r.query.get("cat") || "all",
        tab: r.query.get("tab") || "all",
        q: r.query.get("q") || "",
        sort: r.query.get("sort") || "newest",
      };
    }
    if (r.play !== S.detail.slug) S.detail = { slug: r.play, img: 0, tab: "intro" };
  } else {
    S.detail = { slug: undefined, img: 0, tab: "intro" };
  }
  render();
}

// ---------------------------------------------------------------------------------------------
// Poll loop

function catalogKey(st) {
  const lib = st.library || {};
  return [lib.dir || "", lib.hasIndex ? "true" : "false", lib.syncedAt || ""].join("|");
}

// Whether the state says that its library folder's index is being read: until that read ends an
// empty folder and a library look alike, and the catalog would only answer that it is still
// being read.
function isReading(st) {
  return !!(st && st.library && st.library.loading);
}

// Whether the library page can show: an index, and a catalog that is the index's, not that of
// another folder or of the index a read under way replaces.
function showsLibrary(st) {
  if (!(st.library && st.library.hasIndex) || !S.catalog) return false;
  return !isReading(st) || S.catalogKey === catalogKey(st);
}

// Loads the catalog of the state's index; false when the server answered that it is still being
// read (a read began since the state was had): what shows stays, and the next poll asks again.
async function loadCatalog() {
  let catalog;
  // Without an index the catalog answers 404; there is nothing to ask for.
  if (!(S.server && S.server.library && S.server.library.hasIndex)) {
    S.catalog = undefined;
    S.byId = new Map();
    S.bySlug = new Map();
    return true;
  }
  try {
    const res = await fetch("/api/catalog", { headers: { "X-Vezed-Token": TOKEN }, cache: "no-store" });
    if (res.status === 503) {
      S.catalogKey = "";
      return false;
    }
    const text = res.ok ? await res.text() : "";
    performance.mark("ovelio:catalog-reply");
    if (text) catalog = JSON.parse(text);
  } catch (_) {
    catalog = undefined;
  }
  S.catalog = catalog && Array.isArray(catalog.vovud) ? catalog : undefined;
  S.byId = new Map();
  S.bySlug = new Map();
  if (S.catalog) {
    for (const p of S.catalog.vovud) {
      S.byId.set(p.id, p);
      S.bySlug.set(p.slug, p);
    }
  }
  return true;
}

// What whileReading gives when the call was no longer wanted.
const DROPPED = Symbol("dropped");

// Makes an API call, and again while the server answers that the library's index is still being
// read (code "loading"), for as long as it is still wanted: the read ends soon, and the user
// asked for the call, not for an error. DROPPED once it is no longer wanted.
async function whileReading(call, wanted) {
  for (;;) {
    try {
      return await call();
    } catch (err) {
      if (!err || err.code !== "loading") throw err;
      if (!wanted()) return DROPPED;
      await sleep(400);
    }
  }
}

function schedulePoll(ms) {
  clearTimeout(pollTimer);
  pollTimer = setTimeout(poll, ms);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The state document; undefined when it cannot be had.
async function readState() {
  try {
    const st = await api("state");
    return st && typeof st === "object" ? st : undefined;
  } catch (_) {
    return undefined;
  }
}

async function poll(force) {
  clearTimeout(pollTimer);
  pollTimer = undefined;
  const st = await readState();
  if (!st) {
    schedulePoll(3000);
    return;
  }
  const first = !S.server;
  const prev = S.server;
  S.server = st;

  // While the folder's index is being read the page draws what it can (the reading view, or the
  // catalog it already has of the index read before), and asks for the catalog once it is read.
  const reading = isReading(st);
  const key = catalogKey(st);
  let reloaded = false;
  if (key !== S.catalogKey && !reading) {
    S.catalogKey = key;
    reloaded = await loadCatalog();
  }
  if (st.ready !== S.readyVersion) {
    S.readyVersion = st.ready;
    if (!reloaded) refreshReady();
  }
  if (S.modal === "flash") followInstall(st);

  const running = !!(st.sync && st.sync.running);
  const finished = syncWasRunning && !running;
  syncWasRunning = running;

  const full =
    first ||
    force === true ||
    reloaded ||
    finished ||
    // The banner is drawn only by a full render: one that the state no longer calls for, or
    // one it now does, must not wait for some other change. So is the reading view.
    (prev &&
      (prev.language !== st.language ||
        prev.driver !== st.driver ||
        bannerKind(prev) !== bannerKind(st) ||
        isReading(prev) !== reading));
  if (full) {
    const start = performance.now();
    render();
    const reply = performance.getEntriesByName("ovelio:catalog-reply");
    const fromReply = reply.length > 0 && reloaded && !!$("grid");
    measure(fromReply ? "ovelio:first-render" : "ovelio:full", fromReply ? reply[0].startTime : start);
    performance.clearMarks("ovelio:catalog-reply");
  } else {
    const start = performance.now();
    partialUpdate(st);
    measure("ovelio:partial", start);
  }
  const active = running || !!(st.flash && st.flash.active) || S.modal === "flash";
  // A read under way, or a catalog not had because one began: the library shows as soon as it
  // is read.
  schedulePoll(reading || S.catalogKey === "" ? 250 : active ? 700 : 4000);
}

function partialUpdate(st) {
  renderTopRight();
  const r = parseRoute();
  if (r.name === "library" && !(st.library && st.library.hasIndex) && st.sync && st.sync.running) {
    const body = $("sync-inline-body");
    if (body) redraw(body, syncBody(false));
    else render();
  }
  if (S.modal === "sync" || S.modal === "flash") updateModal();
  if (r.name === "restore") updateRestore();
}

// ---------------------------------------------------------------------------------------------
// Full render

function render() {
  if (!S.server) return;
  LANG = resolveLang();
  document.documentElement.lang = LANG === "zh" ? "zh-CN" : "en";
  document.title = LANG === "zh" ? "Ovelio 玩法社区" : "Ovelio App Library";

  const r = parseRoute();
  const nav = [
    [libraryHash(S.view), "nav_library", r.name === "library"],
    ["#/restore", "nav_restore", r.name === "restore"],
    ["#/settings", "nav_settings", r.name === "settings"],
  ];
  $("topnav").innerHTML = nav
    .map(([href, key, on]) => `<a href="${esc(href)}"${on ? ' class="active"' : ""}>${esc(t(key))}</a>`)
    .join("");
  renderTopRight();

  const st = S.server;
  let html;
  let library = false;
  if (r.name === "settings") {
    html = renderSettings();
  } else if (r.name === "restore") {
    html = renderRestore();
  } else if (!showsLibrary(st)) {
    if (st.sync && st.sync.running) {
      html = `<div class="page-center"><div class="panel sync-inline" id="sync-inline-body">${syncBody(false)}</div></div>`;
    } else if (isReading(st) && !S.welcomeBusy) {
      html = renderReading();
    } else {
      html = renderWelcome();
    }
  } else {
    html = renderLibrary();
    library = true;
  }
  const sameHash = location.hash === lastHash;
  const scroll = window.scrollY;
  const app = $("app");
  app.innerHTML = html;
  if (library) setupSentinel();
  else disconnectSentinel();
  if (sameHash) window.scrollTo(0, scroll);
  else if (r.name !== lastRenderedRoute) window.scrollTo(0, 0);
  lastHash = location.hash;
  lastRenderedRoute = r.name;
  applyWidths(app);
  renderModal();
  if (r.name === "settings") refreshUsage();
}

// ---------------------------------------------------------------------------------------------
// Delegated events

let searchTimer;

function wireEvents() {
  document.addEventListener("click", (e) => {
    const el = e.target.closest("[data-action]");
    if (!el) return;
    const name = el.dataset.action;
    if (name === "pick-port" || !Object.prototype.hasOwnProperty.call(actions, name)) return;
    if (name !== "open-play" && el.closest(".card, .feature-card")) e.stopPropagation();
    actions[name](el, e);
  });
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      if (S.modal) {
        if (canClose()) closeModal();
        else if (S.detail.slug !== undefined) closeDetail();
      } else if (S.detail.slug !== undefined) {
        closeDetail();
      }
      return;
    }
    const typing = e.target.closest && e.target.closest("input, textarea, select");
    if (!S.modal && S.detail.slug !== undefined && !typing && (e.key === "ArrowLeft" || e.key === "ArrowRight")) {
      if (stepGallery(e.key === "ArrowLeft" ? -1 : 1)) e.preventDefault();
      return;
    }
    // Cards are not buttons; Enter on a focused one opens it.
    if (e.key === "Enter" && !typing && e.target.matches && e.target.matches(".card[data-action], .feature-card[data-action]")) {
      e.target.click();
    }
  });
  document.addEventListener("change", (e) => {
    const el = e.target;
    if (el.dataset && el.dataset.action === "pick-port") actions["pick-port"](el, e);
    else if (el.id === "restore-full") S.restore.full = el.checked;
  });
  document.addEventListener(
    "toggle",
    (e) => {
      const el = e.target;
      if (el.tagName === "DETAILS" && el.closest("#backup-main, #restore-main")) S.restore.logOpen = el.open;
    },
    true,
  );
  document.addEventListener("input", (e) => {
    if (e.target.id !== "search") return;
    const value = e.target.value;
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      const start = performance.now();
      S.view.q = value;
      history.replaceState(null, "", libraryHash(S.view));
      lastHash = location.hash;
      refreshGrid();
      measure("ovelio:search", start);
    }, 160);
  });
  document.addEventListener(
    "error",
    (e) => {
      if (e.target && e.target.tagName === "IMG") e.target.classList.add("broken");
    },
    true,
  );
  window.addEventListener("hashchange", applyRoute);
}

// ---------------------------------------------------------------------------------------------
// Library views

function plays() {
  return S.catalog ? S.catalog.vovud : [];
}

function listedCount() {
  return plays().filter((p) => !p.removed).length;
}

function topicByKey(key) {
  return ((S.catalog && S.catalog.topics) || []).find((tp) => tp.key === key);
}

function categoryName(key) {
  const c = ((S.catalog && S.catalog.categories) || []).find((x) => x.key === key);
  return c ? pick(c.name) || key : key;
}

// What a search looks through, per play: built once per catalog, not once per keystroke.
const haystacks = new WeakMap();
function haystack(p) {
  let hay = haystacks.get(p);
  if (hay === undefined) {
    const t = p.title || {};
    const d = p.description || {};
    hay = [t.zh, t.en, d.zh, d.en, p.author && p.author.name, p.slug].map((x) => x || "").join(" ").toLowerCase();
    haystacks.set(p, hay);
  }
  return hay;
}

function filtered() {
  const v = S.view;
  let list = plays();
  if (v.cat !== "all") {
    const topic = ((S.catalog && S.catalog.topics) || []).find((tp) => "topic:" + tp.key === v.cat);
    if (topic) {
      const ids = new Set(topic.ids || []);
      list = list.filter((p) => ids.has(p.id));
    } else {
      list = list.filter((p) => p.category === v.cat);
    }
  }
  if (v.tab !== "all") {
    const topic = topicByKey(v.tab);
    if (topic) {
      const ids = new Set(topic.ids || []);
      list = list.filter((p) => ids.has(p.id));
    }
  }
  if (v.q && v.q.trim()) {
    const terms = v.q.toLowerCase().split(/\s+/).filter(Boolean);
    list = list.filter((p) => terms.every((term) => haystack(p).includes(term)));
  }
  const sorted = list.slice();
  const byId = (a, b) => (b.id || 0) - (a.id || 0);
  if (v.sort === "downloads" || v.sort === "hearts" || v.sort === "comments") {
    const k = v.sort;
    sorted.sort((a, b) => (b[k] || 0) - (a[k] || 0) || byId(a, b));
  } else {
    sorted.sort((a, b) => {
      const pa = a.publishedAt || "";
      const pb = b.publishedAt || "";
      return pa < pb ? 1 : pa > pb ? -1 : byId(a, b);
    });
  }
  return sorted.filter((p) => !p.removed).concat(sorted.filter((p) => p.removed));
}

function installButton(p, large) {
  const size = large ? "large" : "small";
  if (!p.ready && !p.downloadable) {
    return `<button class="btn ${size}" disabled data-install="${esc(p.slug)}">${esc(t("no_fw_btn"))}</button>`;
  }
  const style = p.ready ? "green-soft" : "plain";
  const tip = p.ready ? "" : ` title="${esc(t("not_ready"))}"`;
  return `<button class="btn ${size} ${style} install-btn" data-action="flash" data-slug="${esc(p.slug)}" data-install="${esc(p.slug)}"${tip}>${esc(t(large ? "flash_device" : "install"))} ${ICON.download}</button>`;
}

function refreshReady() {
  api("ready")
    .then((r) => {
      const slugs = (r && r.slugs) || [];
      for (const slug of slugs) {
        const p = S.bySlug.get(slug);
        if (!p || p.ready) continue;
        p.ready = true;
        for (const el of document.querySelectorAll("[data-install]")) {
          if (el.dataset.install !== slug) continue;
          const tmp = document.createElement("div");
          tmp.innerHTML = installButton(p, el.classList.contains("large"));
          el.replaceWith(tmp.firstElementChild);
        }
      }
    })
    .catch(() => {});
}

function updatedLabel(p) {
  if (!p.updatedAt) return "";
  const at = new Date(p.updatedAt).getTime();
  if (Number.isNaN(at)) return ""; // not a date: nothing to say
  const days = Math.floor((Date.now() - at) / 86400000);
  if (days < 0 || days > 7) return "";
  if (days === 0) return t("updated_today");
  if (days === 1) return t("updated_yesterday");
  return t("updated_days", days);
}

function picture(path, cls) {
  return path ? `<img class="${cls}" src="${esc(media(path))}" alt="" loading="lazy">` : "";
}

function renderCard(p) {
  const upd = updatedLabel(p);
  const category = categoryName(p.category);
  const chip = p.removed ? `<span class="chip red">${esc(t("removed"))}</span>` : `<span class="chip" title="${esc(category)}">${esc(category)}</span>`;
  return `<article class="card" data-action="open-play" data-slug="${esc(p.slug)}" tabindex="0">
<div class="thumb">${picture(p.thumb || p.cover, "")}</div>
<div class="card-top">${chip}${upd ? `<span class="upd">↻ ${esc(upd)}</span>` : ""}</div>
<div class="card-author ellipsis">${esc(t("developer"))} <b>${esc(p.author && p.author.name)}</b></div>
<h3 class="card-title ellipsis">${esc(pick(p.title))}</h3>
<p class="card-desc">${esc(pick(p.description))}</p>
<div class="card-foot"><span class="counts"><span>${ICON.download}${esc(fmtNum(p.downloads))}</span><span>${ICON.heart}${esc(fmtNum(p.hearts))}</span><span>${ICON.bookmark}${esc(fmtNum(p.favorites))}</span></span>${installButton(p, false)}</div>
</article>`;
}

function renderGrid(list) {
  if (!list.length) {
    return `<div class="empty"><h3>${esc(t("empty_title"))}</h3><p>${esc(t("empty_sub"))}</p></div>`;
  }
  const cards = list.slice(0, S.limit).map(renderCard).join("");
  return `<div class="grid" id="grid">${cards}</div>${list.length > S.limit ? '<div class="sentinel" id="sentinel"></div>' : ""}`;
}

let sentinelObserver;

function disconnectSentinel() {
  if (sentinelObserver) sentinelObserver.disconnect();
  sentinelObserver = undefined;
}

function setupSentinel() {
  disconnectSentinel();
  const el = $("sentinel");
  if (!el) return;
  sentinelObserver = new IntersectionObserver(
    (entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      const start = performance.now();
      const grid = $("grid");
      if (!grid) return disconnectSentinel();
      // The next cards of a fresh list go behind those shown; the ones shown stay as they are.
      const list = filtered();
      const from = S.limit;
      S.limit += 60;
      grid.insertAdjacentHTML("beforeend", list.slice(from, S.limit).map(renderCard).join(""));
      if (list.length <= S.limit) $("sentinel").remove();
      setupSentinel();
      measure("ovelio:next-page", start);
    },
    { rootMargin: "600px" },
  );
  sentinelObserver.observe(el);
}

function refreshGrid() {
  S.limit = 60;
  const wrap = $("grid-wrap");
  if (!wrap) return render();
  const list = filtered();
  wrap.innerHTML = renderGrid(list);
  const line = $("results");
  if (line) line.textContent = t("results", list.length);
  setupSentinel();
}

function renderFeatured() {
  const seen = new Set();
  const row = [];
  const add = (id) => {
    const p = S.byId.get(id);
    if (!p || p.removed || seen.has(id)) return;
    seen.add(id);
    row.push(p);
  };
  for (const id of (S.catalog && S.catalog.recommendations) || []) add(id);
  if (row.length < 4) {
    const must = topicByKey("must-play");
    for (const id of (must && must.ids) || []) add(id);
  }
  const shown = row.slice(0, 12);
  if (!shown.length) return "";
  const cards = shown
    .map((p) => {
      const who = [p.author && p.author.name, categoryName(p.category)].filter(Boolean).join(" · ");
      return `<article class="feature-card" data-action="open-play" data-slug="${esc(p.slug)}" tabindex="0">
<div class="feature-pic"><span class="badge">${esc(t("featured_badge"))}</span>${picture(p.thumb || p.cover, "")}</div>
<h3 class="ellipsis">${esc(pick(p.title))}</h3>
<div class="feature-who ellipsis">${esc(who)}</div>
<p class="feature-desc">${esc(pick(p.description))}</p>
<div class="feature-foot">${installButton(p, false)}</div>
</article>`;
    })
    .join("");
  return `<section class="featured">
<div class="kicker">${esc(t("featured_kicker"))}</div>
<h2>${esc(t("featured"))}</h2>
<div class="rail" id="rail">${cards}</div>
<div class="rail-nav"><button class="round" data-action="rail" data-dir="-1" aria-label="‹">${ICON.left}</button><button class="round" data-action="rail" data-dir="1" aria-label="›">${ICON.right}</button></div>
</section>`;
}

function renderSidebar() {
  const v = S.view;
  const entry = (value, iconText, name, count, star) =>
    `<li><button class="side-item${v.cat === value ? " active" : ""}${star ? " star" : ""}" data-action="cat" data-value="${esc(value)}"><span class="side-icon">${esc(iconText)}</span><span class="side-name" title="${esc(name)}">${esc(name)}</span><span class="side-count">${esc(count)}</span></button></li>`;
  let html = `<aside class="sidebar"><h4>${esc(t("sidebar_title"))}</h4><ul>`;
  html += entry("all", "◎", t("all_vovud"), listedCount());
  for (const c of (S.catalog && S.catalog.categories) || []) html += entry(c.key, c.icon, pick(c.name) || c.key, c.count || 0);
  html += "</ul>";
  const topics = (S.catalog && S.catalog.topics) || [];
  if (topics.length) {
    html += `<h5>${esc(t("topics"))}</h5><ul>`;
    for (const tp of topics) {
      const must = tp.key === "must-play";
      html += entry("topic:" + tp.key, must ? "★" : "#", pick(tp.name) || tp.key, (tp.ids || []).length, must);
    }
    html += "</ul>";
  }
  return html + "</aside>";
}

function renderLibrary() {
  const v = S.view;
  const list = filtered();
  const plain = v.cat === "all" && v.tab === "all" && !v.q;
  const tabs = ((S.catalog && S.catalog.topics) || []).filter((tp) => tp.key !== "must-play");
  let html = `<div class="library">${renderSidebar()}<section class="content">`;
  html += renderBanner();
  html += `<div class="hero"><h1>${esc(t("hero_title"))} <small><b>${esc(listedCount())}</b> ${esc(t("hero_count"))}</small></h1><p>${esc(t("hero_sub"))}</p></div>`;
  if (plain) html += renderFeatured();
  if (tabs.length) {
    html += `<nav class="tabs">`;
    html += `<button class="tab${v.tab === "all" ? " active" : ""}" data-action="tab" data-value="all">${esc(t("tab_all"))}</button>`;
    for (const tp of tabs) {
      const name = pick(tp.name) || tp.key;
      html += `<button class="tab${v.tab === tp.key ? " active" : ""}" data-action="tab" data-value="${esc(tp.key)}" title="${esc(name)}"><span class="tab-name">${esc(name)}</span> <small>${esc((tp.ids || []).length)}</small></button>`;
    }
    html += `</nav>`;
  }
  const sorts = ["newest", "downloads", "hearts", "comments"]
    .map((s) => `<button class="${v.sort === s ? "active" : ""}" data-action="sort" data-value="${s}">${esc(t("sort_" + s))}</button>`)
    .join("");
  html += `<div class="filters"><label class="search">${ICON.search}<input id="search" type="search" value="${esc(v.q)}" placeholder="${esc(t("search_ph"))}" autocomplete="off" spellcheck="false"></label><div class="segmented">${sorts}</div></div>`;
  if (!plain) html += `<p class="results" id="results">${esc(t("results", list.length))}</p>`;
  html += `<div class="grid-wrap" id="grid-wrap">${renderGrid(list)}</div>`;
  return html + `</section></div>`;
}

function folderRow(dir, action) {
  const st = S.server;
  if (st.native) {
    return `<div class="folder-row">${ICON.folder}<span class="path ellipsis" title="${esc(dir)}">${esc(dir)}</span><button class="btn small" data-action="${action}">${esc(t("change"))}</button></div>`;
  }
  return `<div class="folder-row">${ICON.folder}<input id="dir-input" class="path-input" type="text" value="${esc(dir)}" placeholder="${esc(t("path_ph"))}" spellcheck="false" autocomplete="off"></div>`;
}

// The library folder's index is being read: nothing of it can show yet, and an empty folder and
// a library look alike until then.
function renderReading() {
  return `<div class="page-center"><div class="panel reading" id="reading" role="status"><span class="spinner"></span><span>${esc(t("reading_library"))}</span></div></div>`;
}

function renderWelcome() {
  const st = S.server;
  const lib = st.library || {};
  const dir = S.pendingDir || lib.dir || lib.defaultDir || "";
  const free = lib.free ? fmtBytes(lib.free) : t("unknown");
  let html = `<div class="page-center"><div class="panel welcome">`;
  html += `<img class="welcome-logo" src="/logo.svg" width="56" height="56" alt="">`;
  html += `<h1>${esc(t("welcome_title"))}</h1><p class="m-sub">${esc(t("welcome_sub"))}</p>`;
  html += `<div class="kicker">${esc(t("folder_label"))}</div><div class="sp8"></div>${folderRow(dir, "choose-dir-welcome")}`;
  html += `<div class="facts"><div><b>1,200+</b><span>${esc(t("fact_vovud"))}</span></div><div><b>${esc(t("about_n", "3.2 GB"))}</b><span>${esc(t("fact_size"))}</span></div><div><b>${esc(free)}</b><span>${esc(t("fact_free"))}</span></div></div>`;
  if (st.sync && st.sync.phase === "failed") {
    html += `<div class="notice red">${esc(errText(st.sync.errorCode, st.sync.error))}</div><div class="sp16"></div>`;
  }
  if (S.welcomeBusy) {
    // Applying the folder, and while its index is read, waiting to know whether it holds a library.
    const label = t(isReading(st) ? "reading_library" : "start_update");
    html += `<button class="btn primary large wide" data-action="welcome-start" disabled aria-busy="true"><span class="spinner"></span> ${esc(label)}</button>`;
  } else {
    html += `<button class="btn primary large wide" data-action="welcome-start">${ICON.download} ${esc(t("start_update"))}</button>`;
  }
  return html + `</div></div>`;
}

// ---------------------------------------------------------------------------------------------
// Play detail

function detailPictures(p) {
  if (p.gallery && p.gallery.length) return p.gallery;
  if (p.cover) return [p.cover];
  if (p.thumb) return [p.thumb];
  return [];
}

function renderDetail() {
  const p = S.bySlug.get(S.detail.slug);
  if (!p) return "";
  const pics = detailPictures(p);
  const at = pics.length ? Math.min(S.detail.img, pics.length - 1) : 0;
  const st = S.server;
  const avatar = p.author && p.author.avatar ? `<img class="avatar" src="${esc(media(p.author.avatar))}" alt="">` : `<span class="avatar none"></span>`;
  let gallery = `<div class="gallery-main">${pics.length ? `<img src="${esc(media(pics[at]))}" alt="">` : ""}`;
  if (pics.length > 1) {
    gallery += `<button class="round g-prev" data-action="img" data-i="${(at - 1 + pics.length) % pics.length}" aria-label="‹">${ICON.left}</button>`;
    gallery += `<button class="round g-next" data-action="img" data-i="${(at + 1) % pics.length}" aria-label="›">${ICON.right}</button>`;
    gallery += `<span class="counter">${at + 1} / ${pics.length}</span>`;
  }
  gallery += `</div>`;
  if (pics.length > 1) {
    gallery += `<div class="thumbs">${pics
      .map((src, i) => `<button class="thumb-btn${i === at ? " current" : ""}" data-action="img" data-i="${i}"><img src="${esc(media(src))}" alt="" loading="lazy"></button>`)
      .join("")}</div>`;
  }
  const hint = p.removed ? t("removed_note") : p.ready ? t("flash_hint") : t("no_firmware");
  const fw = p.firmware || {};
  const digest = fw.sha256 ? "SHA-256 " + String(fw.sha256).slice(0, 16) + "…" : "";
  const fwLine = [t("firmware"), fmtBytes(fw.size), digest, categoryName(p.category)].filter(Boolean).join(" · ");
  const body = { intro: p.description, usage: p.instructions, changelog: p.changelog }[S.detail.tab] || p.description;
  const tab = (key, label) => `<button class="tab${S.detail.tab === key ? " active" : ""}" data-action="detail-tab" data-value="${key}">${esc(t(label))}</button>`;
  return `<div class="overlay" data-action="overlay"><div class="modal detail" role="dialog" aria-modal="true">
<div class="modal-head"><h3>${esc(t("detail_title"))}</h3><button class="icon-btn" data-action="close-detail" aria-label="${esc(t("close"))}">${ICON.close}</button></div>
<div class="detail-body">
<div class="detail-left"><div class="author-line">${avatar}<span class="ellipsis">${esc(p.author && p.author.name)}</span></div>${gallery}</div>
<div class="detail-right">
<h2 class="detail-title" title="${esc(pick(p.title))}">${esc(pick(p.title))}</h2>
<div class="install-box"><div class="install-row">${installButton(p, true)}<button class="btn small" data-action="reveal-play" data-slug="${esc(p.slug)}">${esc(t(st.platform === "windows" ? "reveal_win" : "open_folder"))}</button><button class="btn small" data-action="open-web" data-slug="${esc(p.slug)}">${esc(t("open_web"))} ↗</button></div><p class="hint">${esc(hint)}</p></div>
<hr>
<div class="stats"><span>${ICON.heart}${esc(fmtNum(p.hearts))}</span><span>${ICON.bookmark}${esc(fmtNum(p.favorites))}</span><span>${ICON.chat}${esc(fmtNum(p.comments))}</span><span>${ICON.download}${esc(fmtNum(p.downloads))}</span></div>
<div class="fw-line">${esc(fwLine)}</div>
<nav class="tabs detail-tabs">${tab("intro", "tab_intro")}${tab("usage", "tab_usage")}${tab("changelog", "tab_changelog")}</nav>
<div class="prose">${prose(pick(body))}</div>
</div></div></div></div>`;
}

function stepGallery(dir) {
  const p = S.bySlug.get(S.detail.slug);
  if (!p) return false;
  const n = detailPictures(p).length;
  if (n < 2) return false;
  const at = Math.min(S.detail.img, n - 1);
  S.detail.img = (at + dir + n) % n;
  renderModal();
  return true;
}

function closeDetail() {
  location.hash = libraryHash(S.view);
}

// ---------------------------------------------------------------------------------------------
// Settings

function renderSettings() {
  const st = S.server;
  const lib = st.library || {};
  const busy = !!(st.sync && st.sync.running) || !!(st.flash && st.flash.active);
  const dir = lib.dir || "";
  let html = `<div class="narrow-page"><h1 class="page-title">${esc(t("settings_title"))}</h1>`;

  html += `<section class="panel"><h2>${esc(t("s_library"))}</h2><p class="m-sub">${esc(t("s_library_sub"))}</p>`;
  if (st.native) html += `<div class="folder-row">${ICON.folder}<span class="path ellipsis" title="${esc(dir)}">${esc(dir || "—")}</span></div>`;
  else html += `<div class="folder-row">${ICON.folder}<input id="dir-input" class="path-input" type="text" value="${esc(dir)}" placeholder="${esc(t("path_ph"))}" spellcheck="false" autocomplete="off"></div>`;
  html += `<ul class="usage" id="usage"><li><span>${esc(t("usage"))}</span><b>…</b></li></ul>`;
  html += `<div class="actions-row"><button class="btn" data-action="choose-dir"${busy ? " disabled" : ""}>${esc(t("change_dir"))}</button>`;
  if (st.native) html += `<button class="btn" data-action="reveal-library"${dir ? "" : " disabled"}>${esc(t(st.platform === "windows" ? "reveal_win" : "reveal"))}</button>`;
  html += `</div></section>`;

  const running = !!(st.sync && st.sync.running);
  html += `<section class="panel"><h2>${esc(t("s_data"))}</h2><p class="m-sub">${esc(t("s_data_sub"))}</p><dl class="facts-list">`;
  html += `<dt>${esc(t("last_sync"))}</dt><dd>${esc(lib.hasIndex ? fmtTime(lib.syncedAt) : t("never"))}</dd>`;
  html += `<dt>${esc(t("vovud_ready"))}</dt><dd class="mono">${esc(lib.hasIndex ? `${lib.ready || 0} / ${lib.vovud || 0}` : "—")}</dd>`;
  html += `<dt>${esc(t("status"))}</dt><dd>${esc(lib.hasIndex ? t(lib.complete ? "complete" : "incomplete") : "—")}</dd></dl>`;
  html += `<div class="actions-row"><button class="btn" data-action="check-update"${running || !lib.hasIndex ? " disabled" : ""}>${esc(t("check_update"))}</button>`;
  html += `<button class="btn primary" data-action="start-sync"${running || !lib.configured ? " disabled" : ""}>${esc(t("update_now"))}</button>`;
  html += `<span class="update-line" id="update-line">${esc(updateLine())}</span></div></section>`;

  const langs = [
    ["auto", t("lang_auto")],
    ["zh", "中文"],
    ["en", "English"],
  ];
  html += `<section class="panel"><h2>${esc(t("s_language"))}</h2><div class="segmented">${langs
    .map(([v, label]) => `<button class="${st.language === v ? "active" : ""}" data-action="set-lang" data-value="${v}">${esc(label)}</button>`)
    .join("")}</div></section>`;

  html += `<section class="panel"><h2>${esc(t("s_about"))}</h2><dl class="facts-list">`;
  html += `<dt>${esc(t("version"))}</dt><dd class="mono">${esc(st.version)}</dd>`;
  html += `<dt>${esc(t("worker"))}</dt><dd>${esc(t(st.worker ? "worker_ok" : "worker_missing"))}</dd>`;
  html += `<dt>${esc(t("source"))}</dt><dd class="mono">ovelio.tallowick.com</dd></dl></section>`;
  return html + `</div>`;
}

function updateLine() {
  const u = S.server.update || {};
  if (S.checking || u.checking) return t("checking");
  if (!isZeroTime(u.checkedAt)) {
    if (u.error) return errText("network", u.error);
    if (u.available) return t("banner_update", u.changes);
    return t("up_to_date");
  }
  return "";
}

function refreshUsage() {
  const list = $("usage");
  if (!list) return;
  const lib = S.server.library || {};
  if (!lib.dir) {
    list.innerHTML = `<li><span>${esc(t("usage"))}</span><b>—</b></li>`;
    return;
  }
  api("library/usage")
    .then((u) => {
      const el = $("usage");
      if (!el || !u) return;
      el.innerHTML = `<li><span>${esc(t("usage"))}</span><b>${esc(fmtBytes(u.bytes))}</b></li><li><span>${esc(t("files"))}</span><b>${esc(u.files)}</b></li><li><span>${esc(t("free"))}</span><b>${esc(fmtBytes(u.free))}</b></li>`;
    })
    .catch(() => {});
}

// ---------------------------------------------------------------------------------------------
// Top-right area and banners

function syncPercent(s) {
  return s.total ? Math.round((s.done / s.total) * 100) : 0;
}

function renderTopRight() {
  const st = S.server;
  const root = $("topright");
  if (!st || !root) return;
  const s = st.sync || {};
  let pill = "";
  if (s.running) {
    const pct = syncPercent(s);
    const wait = countdown(s.throttledUntil);
    let label;
    if (s.kind === "move") label = t("moving_pill");
    else if (wait) label = t("pill_wait") + " " + wait;
    else if (s.phase === "firmware") label = `${t("pill_firmware")} ${s.firmwareDone || 0}/${s.firmwareTotal || 0}`;
    else label = `${t("sync_pill")} ${pct}%`;
    pill = `<button class="pill ${wait ? "amber" : "green"}" data-action="open-sync" id="pill"><span class="dot"></span><span class="pill-label">${esc(label)}</span><span class="mini-bar"><i data-w="${pct}"></i></span></button>`;
  } else if (st.update && st.update.available && st.library && st.library.hasIndex) {
    pill = `<button class="pill amber" data-action="start-sync" id="pill"><span class="dot"></span><span class="pill-label">${esc(t("update_available"))} · ${esc(t("update_now"))}</span></button>`;
  }
  const toggle = `<button class="lang-toggle" data-action="toggle-lang" title="Language">${LANG === "zh" ? "EN" : "中文"}</button>`;
  redraw(root, pill + toggle);
}

// Which banner the state calls for: "firmware", "update", "incomplete" or "".
function bannerKind(st) {
  const s = st.sync || {};
  if (s.running && s.phase === "firmware") return "firmware";
  if (!s.running && st.update && st.update.available) return "update";
  if (!s.running && st.library && st.library.complete === false) return "incomplete";
  return "";
}

function renderBanner() {
  const st = S.server;
  switch (bannerKind(st)) {
    case "firmware":
      return `<div class="banner green"><span>${esc(t("browse_while"))}</span><button class="btn small" data-action="open-sync">${esc(t("sync_title"))}</button></div>`;
    case "update":
      return `<div class="banner"><span>${esc(t("banner_update", st.update.changes))}</span><button class="btn small" data-action="start-sync">${esc(t("update_now"))}</button></div>`;
    case "incomplete":
      return `<div class="banner"><span>${esc(t("banner_incomplete"))}</span><button class="btn small" data-action="start-sync">${esc(t("continue_update"))}</button></div>`;
    default:
      return "";
  }
}

// ---------------------------------------------------------------------------------------------
// Dialog layer

function modalTitle() {
  if (S.modal === "sync") return t(S.server.sync && S.server.sync.kind === "move" ? "move_title" : "sync_title");
  if (S.modal === "flash") return t("flash_title");
  if (S.modal === "move") return t("move_title");
  return "";
}

function canClose() {
  if (S.modal === "flash") return !(S.server && S.server.flash && S.server.flash.active);
  return true;
}

let shownModal;

function renderModal() {
  const root = $("modal-root");
  if (!S.modal) {
    shownModal = undefined;
    redraw(root, S.detail.slug !== undefined ? renderDetail() : "");
    return;
  }
  const close = canClose() ? `<button class="icon-btn" data-action="close-modal" aria-label="${esc(t("close"))}">${ICON.close}</button>` : "";
  // A dialog drawn again (a full render, its close button coming or going) keeps its log as the
  // user left it; a dialog newly opened starts with it closed.
  const kept = S.modal === shownModal ? logState($("modal-body"), false) : undefined;
  shownModal = S.modal;
  shownHTML.delete(root);
  root.innerHTML = `<div class="overlay dialog-layer"><div class="modal narrow" role="dialog" aria-modal="true"><div class="modal-head"><h3>${esc(modalTitle())}</h3>${close}</div><div class="modal-body" id="modal-body"></div></div></div>`;
  updateModal(kept);
}

function modalBodyHTML() {
  if (S.modal === "sync") return syncBody(true);
  if (S.modal === "flash") return flashBody();
  if (S.modal === "move") return moveBody();
  return "";
}

// Redraws a body whose log block should stay as the user left it: open, and following the end
// when it was scrolled there.
function redrawKeepingLog(el, html, forceOpen, kept) {
  if (shownHTML.get(el) === html) return;
  const was = kept || logState(el, forceOpen);
  redraw(el, html);
  keepLog(el, was);
}

// How the log block under el was left: open or not, and where its text was scrolled.
function logState(el, forceOpen) {
  const log = el && el.querySelector("details.log");
  const pre = log && log.querySelector("pre");
  return {
    open: log ? log.open : !!forceOpen,
    atBottom: !pre || pre.scrollHeight - pre.scrollTop - pre.clientHeight <= 8,
    offset: pre ? pre.scrollTop : 0,
  };
}

function keepLog(el, was) {
  const log = el.querySelector("details.log");
  if (!log) return;
  if (was.open) log.open = true;
  const next = log.querySelector("pre");
  if (next) next.scrollTop = was.atBottom ? next.scrollHeight : was.offset;
}

function updateModal(kept) {
  const body = $("modal-body");
  if (!body) return;
  redrawKeepingLog(body, modalBodyHTML(), false, kept);
  const hasClose = !!document.querySelector("#modal-root .modal-head [data-action='close-modal']");
  if (hasClose !== canClose()) renderModal();
}

function openModal(name) {
  S.modal = name;
  renderModal();
}

function closeModal() {
  if (S.modal === "flash") {
    if (!canClose()) return;
    stopPortScan();
    api("flash/reset", {}).catch(() => {});
  }
  S.modal = undefined;
  renderModal();
}

// ---------------------------------------------------------------------------------------------
// Sync card

function syncBody(inDialog) {
  const s = S.server.sync || {};
  const move = s.kind === "move";
  let title;
  if (s.running) title = t(move ? "move_title" : "sync_running");
  else title = { done: t("sync_done"), failed: t("sync_failed"), cancelled: t("sync_cancelled") }[s.phase] || t("sync_title");
  const pct = move && s.bytesTotal ? Math.round((s.bytesDone / s.bytesTotal) * 100) : syncPercent(s);
  let phase = "";
  if (s.running) phase = I18N.zh["phase_" + s.phase] !== undefined ? t("phase_" + s.phase) : "";
  else if (s.phase === "done") {
    const parts = [t("added", s.added || 0), t("updated", s.updated || 0)];
    if (s.removed) parts.push(t("removed_n", s.removed));
    phase = parts.join(" · ");
  }
  const amounts = move
    ? `${fmtBytes(s.bytesDone || 0)} / ${fmtBytes(s.bytesTotal || 0)}`
    : `${s.done || 0} / ${s.total ? s.total : "—"}`;
  let html = `<div class="sync-card"><div class="m-title">${esc(title)}</div><div class="m-sub phase-line">${esc(phase)}</div>`;
  html += `<div class="big-progress"><i data-w="${pct}"></i></div><div class="bar-foot"><span class="mono">${esc(amounts)}</span><span class="mono">${pct}%</span></div>`;
  const wait = countdown(s.throttledUntil);
  if (s.running && wait) html += `<div class="notice">${esc(t("throttled", wait))}</div>`;
  if (s.running && s.phase === "firmware") html += `<p class="m-note">${esc(t("browse_while"))}</p>`;
  if (move || ["catalog", "firmware", "done", "cancelled", "failed"].includes(s.phase)) {
    const fwCount = s.phase === "firmware" || !s.running;
    const first = fwCount ? `${s.firmwareDone || 0}/${s.firmwareTotal || 0}` : String(s.done || 0);
    html += `<div class="counters">
<div><b class="mono">${esc(first)}</b><span>${esc(t(fwCount ? "firmware" : "done_count"))}</span></div>
<div><b class="mono">${esc(s.failed || 0)}</b><span>${esc(t("failed_count"))}</span></div>
<div><b class="mono">${esc(fmtBytes(s.bytesDone || 0))}</b><span>${esc(t("downloaded"))}</span></div>
<div><b class="mono">${esc(s.running ? fmtBytes(s.speed || 0) + "/s" : "—")}</b><span>${esc(t("speed"))}</span></div>
</div>`;
  }
  const current = (s.current || []).join(" · ");
  if (current) html += `<div class="current ellipsis" title="${esc(current)}">${esc(current)}</div>`;
  if (s.phase === "failed") html += `<div class="notice red">${esc(errText(s.errorCode, s.error))}</div>`;
  const failures = s.failures || [];
  if (failures.length) {
    html += `<ul class="failures">${failures
      .map((f) => {
        const title = pick(f.title) || f.slug;
        return `<li title="${esc(f.error)}"><b title="${esc(title)}">${esc(title)}</b> <span>${esc(f.error)}</span></li>`;
      })
      .join("")}</ul>`;
  }
  html += `<div class="modal-actions">`;
  if (s.running) {
    if (inDialog) html += `<button class="btn" data-action="close-modal">${esc(t("run_in_bg"))}</button>`;
    html += `<button class="btn red" data-action="cancel-sync">${esc(t("stop"))}</button>`;
  } else if (failures.length || s.failed || s.phase === "cancelled" || s.phase === "failed") {
    html += `<button class="btn" data-action="close-modal">${esc(t("close"))}</button>`;
    html += `<button class="btn primary" data-action="start-sync">${esc(t(s.failed ? "retry_failed" : "continue_update"))}</button>`;
  } else {
    html += `<button class="btn primary" data-action="close-modal">${esc(t("done"))}</button>`;
  }
  return html + `</div></div>`;
}

async function startSync() {
  try {
    await api("sync/start", {});
    if (S.server.library && S.server.library.hasIndex) S.modal = "sync";
    await poll();
    renderModal();
  } catch (err) {
    showError(err);
  }
}

// ---------------------------------------------------------------------------------------------
// Install dialog

function idleJob() {
  return { active: false, kind: "", stage: "idle", percent: 0, logs: [] };
}

function jobOf(kind) {
  const f = (S.server && S.server.flash) || idleJob();
  return f.kind === kind ? f : idleJob();
}

function openInstall(slug) {
  const f = S.server.flash || {};
  if (f.active && f.kind !== "flash") {
    toast(t("err_busy"), true);
    return;
  }
  S.flash.slug = slug;
  S.flash.port = "";
  S.flash.fetchError = undefined;
  S.modal = "flash";
  api("flash/reset", {}).catch(() => {});
  S.server.flash = idleJob();
  renderModal();
  const p = S.bySlug.get(slug);
  if (p && !p.ready) requestFetch();
  else startPortScan();
  schedulePoll(700);
}

// The poll's part in the install dialog: a finished fetch makes the play ready, and a ready play
// with an idle job gets its port list.
function followInstall(st) {
  const p = S.bySlug.get(S.flash.slug);
  if (!p) return;
  if (!p.ready && st.fetch && st.fetch.slug === p.slug && st.fetch.done) {
    p.ready = true;
    refreshReady();
  }
  if (p.ready && S.flash.scanTimer === undefined && st.flash && st.flash.stage === "idle") startPortScan();
}

function stepMarks(n) {
  return `<div class="steps">${[1, 2, 3].map((i) => `<span class="${i <= n ? "on" : ""}"></span>`).join("")}</div>`;
}

function deviceInfo(job) {
  if (!job.chip && !job.mac) return "";
  return `<dl class="device-info"><dt>${esc(t("chip"))}</dt><dd class="mono">${esc(job.chip || "—")}</dd><dt>${esc(t("mac"))}</dt><dd class="mono">${esc(job.mac || "—")}</dd><dt>${esc(t("flash_size"))}</dt><dd class="mono">${esc(job.flash || "—")}</dd></dl>`;
}

function logBlock(job, open) {
  const lines = job.logs || [];
  if (!lines.length) return "";
  return `<details class="log"${open ? " open" : ""}><summary>${esc(t("log"))} <small>${lines.length}</small></summary><pre>${esc(lines.join("\n"))}</pre></details>`;
}

function driverNotice() {
  if (S.server.driver !== "missing") return "";
  return `<div class="notice red">${esc(t("driver_missing"))}<div class="sp8"></div><button class="btn primary small" data-action="install-driver"${S.driverBusy ? " disabled" : ""}>${esc(t(S.driverBusy ? "driver_installing" : "driver_install"))}</button></div>`;
}

function cardidNote(job) {
  if (!job.cardidOverwritten) return "";
  return `<div class="sp12"></div><div class="notice">${esc(t("cardid_overwritten"))} <button class="link-btn" data-action="reveal-backup">${esc(t("open_backup"))}</button></div>`;
}

// The install's own reading of two codes it shares with the device tools: "not_found" from the
// install start means the play left the library, not a device that never appeared; "write" is a
// failed write of the play's firmware, not of the factory firmware.
function flashErrorText(code, message) {
  if (code === "not_found") return t("flash_play_missing");
  if (code === "write") return t("flash_err_write");
  return errText(code, message);
}

// The play's title heading an install step: two lines at most, the whole title on hover.
function playName(title) {
  return `<div class="m-title play-name" title="${esc(title)}">${esc(title)}</div>`;
}

function flashBody() {
  const p = S.bySlug.get(S.flash.slug);
  const job = (S.server && S.server.flash) || idleJob();
  const mine = job.kind === "flash" && job.slug === S.flash.slug;
  const idle = job.stage === "idle" || !mine;
  const title = p ? pick(p.title) : S.flash.slug || "";
  if (!p) {
    return `${stepMarks(1)}<div class="notice red">${esc(t("flash_play_missing"))}</div><div class="modal-actions"><button class="btn" data-action="close-modal">${esc(t("close"))}</button></div>`;
  }
  if (!p.ready && idle) return fetchBody(p);
  if (idle) return portStep(p);
  if (job.stage === "done") {
    let html = `${stepMarks(3)}<div class="result ok"><span class="mark">✓</span><div><div class="m-title">${esc(t("flash_done"))}</div><div class="m-sub"><span class="name-clip" title="${esc(title)}">${esc(title)}</span> · ${esc(t(job.restarted ? "flash_done_sub" : "flash_done_replug"))}</div></div></div>`;
    if (!job.restarted) html += `<div class="notice">${esc(t("flash_done_replug"))}</div>`;
    html += deviceInfo(job) + cardidNote(job) + logBlock(job, false);
    return html + `<div class="modal-actions"><button class="btn primary" data-action="close-modal">${esc(t("done"))}</button></div>`;
  }
  if (job.stage === "failed") {
    let html = `${stepMarks(2)}<div class="result bad"><span class="mark">!</span><div><div class="m-title">${esc(t("flash_failed"))}</div><div class="m-sub">${esc(flashErrorText(job.errorCode, job.error))}</div></div></div>`;
    html += deviceInfo(job) + cardidNote(job) + logBlock(job, false);
    html += `<p class="center-note"><a href="#/restore" data-action="go-restore">${esc(t("restore_link"))}</a></p>`;
    return html + `<div class="modal-actions"><button class="btn" data-action="close-modal">${esc(t("close"))}</button><button class="btn primary" data-action="flash-retry">${esc(t("retry"))}</button></div>`;
  }
  const stage = job.stage;
  const pct = stage === "writing" || stage === "verifying" ? job.percent || 0 : stage === "resetting" ? 100 : 0;
  let html = `${stepMarks(2)}${playName(title)}<div class="m-sub">${esc(t("stage_" + stage))}…</div>`;
  html += `<div class="big-progress"><i data-w="${pct}"></i></div><div class="bar-foot"><span class="mono ellipsis">${esc(job.port)}</span><span class="mono">${pct}%</span></div>`;
  html += (job.chip ? deviceInfo(job) : "") + `<div class="sp12"></div><div class="notice">${esc(t("flash_warn"))}</div>` + logBlock(job, false);
  return html;
}

function fetchBody(p) {
  const f = S.server.fetch || {};
  let err = S.flash.fetchError;
  if (!err && f.slug === p.slug && f.errorCode) err = { code: f.errorCode, message: f.error };
  const fw = p.firmware || {};
  let html = `${stepMarks(1)}${playName(pick(p.title))}<div class="m-sub">${esc(t("firmware"))} · ${esc(fmtBytes(fw.size))}</div><div class="sp12"></div>`;
  if (err) {
    const wait = err.code === "rate_limited" ? countdown(f.throttledUntil) : "";
    html += `<div class="notice red">${esc(wait ? t("fetch_wait", wait) : errText(err.code, err.message))}</div>`;
    html += `<div class="modal-actions"><button class="btn" data-action="close-modal">${esc(t("cancel"))}</button><button class="btn primary" data-action="fetch-retry">${esc(t("retry"))}</button></div>`;
    return html;
  }
  const queued = S.server.sync && S.server.sync.running;
  html += `<div class="waiting"><span class="spinner"></span>${esc(t(queued ? "fetch_queue" : "fetch_title"))}</div>`;
  return html + `<div class="modal-actions"><button class="btn" data-action="close-modal">${esc(t("cancel"))}</button></div>`;
}

function portStep(p) {
  let html = `${stepMarks(1)}${playName(pick(p.title))}<p class="m-sub">${esc(t("step_connect"))}</p>${driverNotice()}`;
  const ports = S.flash.ports;
  if (ports === undefined) {
    html += `<div class="waiting"><span class="spinner"></span>${esc(t("searching"))}</div>`;
  } else if (!ports.length) {
    html += `<p class="m-note no-ports">${esc(t("no_ports"))}</p>`;
  } else {
    if (!ports.some((x) => x.recommended)) html += `<div class="notice">${esc(t("no_ovelio"))}</div>`;
    html += `<div class="ports">`;
    for (const port of ports) {
      const chosen = port.path === S.flash.port;
      const ids = [port.vid, port.pid].map((n) => (Number(n) || 0).toString(16).padStart(4, "0")).join(":");
      html += `<label class="port${chosen ? " selected" : ""}"><input type="radio" name="port" data-action="pick-port" value="${esc(port.path)}"${chosen ? " checked" : ""}><span class="port-name"><b>${esc(port.recommended ? t("port_recommended") : port.label)}</b><small class="mono">${esc(port.path)} · ${esc(ids)}</small></span>${port.recommended ? '<span class="chip green">ESP32-C3</span>' : "<span></span>"}</label>`;
    }
    html += `</div>`;
  }
  html += `<div class="sp12"></div><div class="notice">${esc(t("flash_warn"))}</div>`;
  html += `<div class="modal-actions"><button class="btn" data-action="scan-ports">${esc(t("refresh"))}</button><button class="btn" data-action="close-modal">${esc(t("cancel"))}</button>${startFlashButton()}</div>`;
  return html;
}

function startFlashButton() {
  if (S.flash.starting) {
    return `<button class="btn primary" data-action="start-flash" disabled aria-busy="true"><span class="spinner"></span> ${esc(t("start_flash"))}</button>`;
  }
  return `<button class="btn primary" data-action="start-flash"${S.flash.port ? "" : " disabled"}>${esc(t("start_flash"))}</button>`;
}

async function requestFetch() {
  const slug = S.flash.slug;
  S.flash.fetchError = undefined;
  try {
    await api("firmware/fetch", { slug });
    poll();
  } catch (err) {
    if (S.flash.slug !== slug) return;
    S.flash.fetchError = { code: err.code, message: err.message };
    if (S.modal === "flash") updateModal();
  }
}

async function scanPorts() {
  if (S.flash.scanning) return;
  S.flash.scanning = true;
  let ports = [];
  try {
    ports = (await api("ports")) || [];
  } catch (err) {
    ports = [];
    if (err.code === "worker") toast(t("err_worker"), true);
  }
  S.flash.scanning = false;
  S.flash.ports = ports;
  if (!ports.some((x) => x.path === S.flash.port)) {
    const rec = ports.find((x) => x.recommended);
    S.flash.port = rec ? rec.path : ports.length === 1 ? ports[0].path : "";
  }
  if (S.modal === "flash") updateModal();
}

function startPortScan() {
  stopPortScan();
  S.flash.ports = undefined;
  scanPorts();
  S.flash.scanTimer = setInterval(() => {
    const job = (S.server && S.server.flash) || idleJob();
    const mine = job.kind === "flash" && job.slug === S.flash.slug;
    if (S.modal === "flash" && (job.stage === "idle" || !mine)) scanPorts();
  }, 2500);
}

function stopPortScan() {
  clearInterval(S.flash.scanTimer);
  S.flash.scanTimer = undefined;
}

async function installDriver() {
  S.driverBusy = true;
  render();
  try {
    await api("driver/install", {});
    toast(t("driver_done"));
  } catch (err) {
    showError(err);
  }
  S.driverBusy = false;
  poll(true);
}

async function startFlash() {
  if (S.flash.starting) return;
  const slug = S.flash.slug;
  S.flash.starting = true;
  updateModal();
  try {
    const started = await whileReading(
      () => api("flash/start", { slug, port: S.flash.port }),
      () => S.modal === "flash" && S.flash.slug === slug,
    );
    if (started !== DROPPED) await poll();
  } catch (err) {
    toast(flashErrorText(err.code, err.message), true);
  } finally {
    S.flash.starting = false;
    if (S.modal === "flash") renderModal();
  }
}

async function retryInstall() {
  await api("flash/reset", {}).catch(() => {});
  S.server.flash = idleJob();
  renderModal();
  scanPorts();
}

// ---------------------------------------------------------------------------------------------
// Library folder change

async function chooseDir() {
  if (S.server.native) return (((await api("library/choose", {})) || {}).dir || "").trim();
  return $("dir-input") ? $("dir-input").value.trim() : "";
}

async function changeLibraryDir() {
  try {
    const dir = await chooseDir();
    if (!dir || dir === (S.server.library && S.server.library.dir)) return;
    S.pendingDir = dir;
    if (S.server.library && S.server.library.hasIndex) {
      openModal("move");
      return;
    }
    await api("library/set", { dir, mode: "switch" });
    toast(t("dir_changed"));
    poll(true);
  } catch (err) {
    showError(err);
  }
}

function moveBody() {
  return `<p class="m-title">${esc(t("move_q"))}</p><div class="folder-row">${ICON.folder}<span class="path ellipsis" title="${esc(S.pendingDir)}">${esc(S.pendingDir)}</span></div><p class="m-note">${esc(t("move_no_sub"))}</p>
<div class="modal-actions"><button class="btn" data-action="close-modal">${esc(t("cancel"))}</button><button class="btn" data-action="set-dir" data-mode="switch">${esc(t("move_no"))}</button><button class="btn primary" data-action="set-dir" data-mode="move">${esc(t("move_yes"))}</button></div>`;
}

async function applyPendingDir(mode) {
  try {
    await api("library/set", { dir: S.pendingDir, mode });
    if (mode === "move") {
      S.modal = "sync";
    } else {
      S.modal = undefined;
      toast(t("dir_changed"));
    }
    await poll(true);
    renderModal();
  } catch (err) {
    S.modal = undefined;
    renderModal();
    showError(err);
  }
}

// ---------------------------------------------------------------------------------------------
// Device tools

const RESTORE_STAGES = ["preparing", "waiting", "connecting", "checking", "backup", "writing", "verifying", "cardid", "resetting"];

function busyText(kind) {
  return t(kind === "backup" ? "r_busy_backup" : kind === "restore" ? "r_busy_restore" : "r_busy_flash");
}

function otherActive(kind) {
  const f = S.server.flash || {};
  return f.active && f.kind !== kind ? f.kind : "";
}

function renderRestore() {
  const st = S.server;
  const r = st.restore || {};
  const active = !!(st.flash && st.flash.active);
  let html = `<div class="narrow-page tools"><h1 class="page-title">${esc(t("tools_title"))}</h1><p class="lead">${esc(t("tools_lead"))}</p>${driverNotice()}`;
  html += `<section class="panel"><h2>${esc(t("backup_title"))}</h2><p class="m-sub">${esc(t("backup_lead"))}</p><div id="backup-main" class="panel-main">${backupMain()}</div></section>`;
  html += `<section class="panel"><h2>${esc(t("restore_title"))}</h2><p class="m-sub">${esc(t("restore_lead"))}</p><div id="restore-main" class="panel-main">${restoreMain()}</div></section>`;
  html += `<section class="panel"><h2>${esc(t("r_options"))}</h2><p class="m-sub">${esc(t("r_safety"))}</p><dl class="facts-list">`;
  html += `<dt>${esc(t("r_backup_dir"))}</dt><dd class="mono ellipsis" title="${esc(r.backupDir)}">${esc(r.backupDir || "—")}</dd>`;
  html += `<dt>${esc(t("r_fw"))}</dt><dd class="mono">${esc(r.firmware)}</dd></dl>`;
  if (!st.native) html += `<div class="folder-row">${ICON.folder}<input id="backup-input" class="path-input" type="text" value="${esc(r.backupDir)}" placeholder="${esc(t("path_ph"))}" spellcheck="false" autocomplete="off"></div>`;
  html += `<label class="check"><input type="checkbox" id="restore-full"${S.restore.full ? " checked" : ""}${active ? " disabled" : ""}><span>${esc(t("r_full"))}</span></label>`;
  html += `<div class="actions-row"><button class="btn" data-action="choose-backup"${active ? " disabled" : ""}>${esc(t("change_dir"))}</button>`;
  if (st.native) html += `<button class="btn" data-action="reveal-backup">${esc(t("open_backup"))}</button>`;
  return html + `</div></section></div>`;
}

function doneHead(okKey, subKey, job) {
  let html = `<div class="result ok"><span class="mark">✓</span><div><div class="m-title">${esc(t(okKey))}</div><div class="m-sub">${esc(t(job.restarted ? subKey : "r_done_replug"))}</div></div></div>`;
  if (!job.restarted) html += `<div class="notice">${esc(t("r_done_replug"))}</div>`;
  return html;
}

function restoreMain() {
  const st = S.server;
  const job = jobOf("restore");
  const steps = `<ol class="num-steps"><li><span>1</span>${esc(t("restore_step1"))}</li><li><span>2</span>${esc(t("restore_step2"))}</li></ol>`;
  const other = otherActive("restore");
  if (other) return steps + `<div class="notice">${esc(busyText(other))}</div>`;
  const log = logBlock(job, S.restore.logOpen);
  if (job.stage === "idle" || job.stage === "cancelled") {
    const cancelled = job.stage === "cancelled";
    let html = steps + `<div class="m-title">${esc(t(cancelled ? "r_cancelled" : "r_idle"))}</div><div class="m-sub">${esc(t(cancelled ? "r_cancelled_sub" : "r_idle_sub"))}</div><div class="sp12"></div>`;
    if (!st.worker) html += `<div class="notice red">${esc(t("err_worker"))}</div>`;
    const off = st.worker ? "" : " disabled";
    if (S.restore.confirm) {
      html += `<div class="notice">${esc(t("restore_confirm"))}</div><div class="actions-row"><button class="btn" data-action="restore-unconfirm">${esc(t("cancel"))}</button><button class="btn primary large" data-action="restore-go"${off}>${esc(t("restore_go"))}</button></div>`;
    } else {
      html += `<button class="btn primary large wide" data-action="restore-confirm"${off}>${esc(t("restore_start"))}</button>`;
    }
    return html + log;
  }
  if (job.stage === "done") {
    let html = doneHead("r_done", "r_done_sub", job) + deviceInfo(job);
    if (job.cardid === "blank_ff" || job.cardid === "blank_00") html += `<div class="sp12"></div><div class="notice">${esc(t("r_blank_id"))}</div>`;
    else if (job.cardid && job.cardid !== "keys") html += `<div class="sp12"></div><div class="notice">${esc(t("r_unknown_id"))}</div>`;
    html += `<div class="actions-row"><button class="btn" data-action="reveal-session">${esc(t("open_backup"))}</button><button class="btn" data-action="restore-reset">${esc(t("restore_again"))}</button></div>`;
    return html + log;
  }
  if (job.stage === "failed") {
    const changed = job.errorCode === "cardid_changed";
    let html = `<div class="result bad"><span class="mark">!</span><div><div class="m-title">${esc(t("r_failed"))}</div><div class="m-sub">${esc(errText(job.errorCode, job.error))}</div></div></div>${deviceInfo(job)}`;
    if (!changed) html += `<p class="m-note">${esc(t("r_failed_sub"))}</p>`;
    html += `<div class="actions-row">`;
    if (job.session || changed) html += `<button class="btn" data-action="reveal-backup">${esc(t("open_backup"))}</button>`;
    if (!changed) html += `<button class="btn primary" data-action="restore-retry">${esc(t("retry"))}</button>`;
    return html + `</div>` + log;
  }
  return steps + runningBody(job, "restore");
}

function backupMain() {
  const st = S.server;
  const job = jobOf("backup");
  const other = otherActive("backup");
  if (other) return `<div class="notice">${esc(busyText(other))}</div>`;
  const log = logBlock(job, S.restore.logOpen);
  if (job.stage === "idle" || job.stage === "cancelled") {
    let html = `<p class="m-sub">${esc(t(job.stage === "cancelled" ? "r_cancelled" : "b_idle_sub"))}</p>`;
    if (!st.worker) html += `<div class="notice red">${esc(t("err_worker"))}</div>`;
    html += `<button class="btn soft large wide" data-action="backup-go"${st.worker ? "" : " disabled"}>${esc(t("backup_start"))}</button>`;
    return html + log;
  }
  if (job.stage === "done") {
    const file = job.file || job.session || "";
    let html = `<div class="result ok"><span class="mark">✓</span><div><div class="m-title">${esc(t("b_done"))}</div><div class="m-sub">${esc(t("b_done_sub"))}</div></div></div>`;
    if (!job.restarted) html += `<div class="notice">${esc(t("r_done_replug"))}</div>`;
    html += deviceInfo(job) + `<dl class="facts-list"><dt>${esc(t("b_saved_to"))}</dt><dd class="mono ellipsis" title="${esc(file)}">${esc(file)}</dd></dl>`;
    html += `<div class="actions-row"><button class="btn" data-action="reveal-session">${esc(t("open_backup"))}</button><button class="btn" data-action="backup-again">${esc(t("backup_again"))}</button></div>`;
    return html + log;
  }
  if (job.stage === "failed") {
    let html = `<div class="result bad"><span class="mark">!</span><div><div class="m-title">${esc(t("b_failed"))}</div><div class="m-sub">${esc(errText(job.errorCode, job.error))}</div></div></div>${deviceInfo(job)}`;
    html += `<div class="actions-row"><button class="btn primary" data-action="backup-go">${esc(t("retry"))}</button></div>`;
    return html + log;
  }
  return runningBody(job, "backup");
}

function runningBody(job, kind) {
  const label = (key) => (kind === "backup" && I18N.zh["b_" + key] !== undefined ? t("b_" + key) : t("r_" + key));
  const has = (key) => (kind === "backup" && I18N.zh["b_" + key] !== undefined) || I18N.zh["r_" + key] !== undefined;
  let key = job.stage === "checking" ? "connecting" : job.stage === "cardid" ? "verifying" : job.stage;
  if (!has(key)) key = "preparing";
  let sub;
  let subRed = false;
  if (job.stage === "waiting") {
    if (job.hint === "multiple") sub = t("r_multiple");
    else if (job.hint === "code43") sub = t("r_code43", job.port || "COM");
    else if (job.hint === "not_seen") {
      sub = t("r_not_seen");
      subRed = true;
    } else sub = t("r_replug");
  } else {
    sub = has(key + "_sub") ? label(key + "_sub") : "";
  }
  let html = `<div class="m-title">${esc(label(key))}</div>`;
  html += subRed ? `<div class="notice red">${esc(sub)}</div>` : `<div class="m-sub">${esc(sub)}</div>`;
  if (job.stage === "waiting" && !isZeroTime(job.startedAt)) {
    const waited = Math.max(0, Math.round((Date.now() - new Date(job.startedAt).getTime()) / 1000));
    html += `<p class="m-note waited">${esc(t("r_waited", waited, 150))}</p>`;
  }
  const indeterminate = job.stage === "waiting" || (kind === "backup" && job.stage === "verifying");
  const measured = job.stage === "backup" || (kind === "restore" && (job.stage === "writing" || job.stage === "verifying"));
  const place = RESTORE_STAGES.indexOf(job.stage);
  const pct = measured ? job.percent || 0 : place < 0 ? 0 : Math.round((place / 9) * 100);
  if (indeterminate) html += `<div class="big-progress indeterminate"><i></i></div>`;
  else html += `<div class="big-progress"><i data-w="${pct}"></i></div>`;
  html += `<div class="bar-foot"><span class="mono ellipsis">${esc(job.port || "")}</span><span class="mono">${measured ? esc(pct) + "%" : ""}</span></div>`;
  if (job.mac) html += deviceInfo(job);
  html += `<div class="sp12"></div><div class="notice">${esc(t(kind === "backup" ? "b_warn" : "r_warn"))}</div>`;
  // A restore takes no stop once it writes, a backup none once it reads the flash.
  const late = (kind === "backup" ? ["backup", "verifying", "resetting"] : ["writing", "verifying", "cardid", "resetting"]).includes(job.stage);
  if (!late) {
    html += `<div class="actions-row"><button class="btn red" data-action="restore-cancel"${job.cancelling ? " disabled" : ""}>${esc(t(job.cancelling ? "restore_stopping" : "restore_stop"))}</button></div>`;
  }
  return html + logBlock(job, S.restore.logOpen);
}

function updateRestore() {
  for (const [id, body] of [
    ["backup-main", backupMain],
    ["restore-main", restoreMain],
  ]) {
    const el = $(id);
    if (el) redrawKeepingLog(el, body(), S.restore.logOpen);
  }
  const box = $("restore-full");
  if (box) box.disabled = !!(S.server.flash && S.server.flash.active);
}

async function startRestore() {
  const box = $("restore-full");
  if (box) S.restore.full = box.checked;
  S.restore.confirm = false;
  try {
    await api("restore/start", { fullBackup: !!S.restore.full });
  } catch (err) {
    showError(err);
  }
  poll(true);
}

async function chooseBackup() {
  try {
    if (S.server.native) {
      // The server opens the chooser; an answer after a cancelled chooser changes nothing, so
      // only a folder that differs from before counts as saved.
      const before = S.server.restore && S.server.restore.backupDir;
      await api("backup/choose", {});
      await poll(true);
      const after = S.server.restore && S.server.restore.backupDir;
      if (after !== before) toast(t("saved"));
      return;
    }
    const dir = $("backup-input") ? $("backup-input").value.trim() : "";
    await api("backup/set", { dir });
    toast(t("saved"));
    poll(true);
  } catch (err) {
    showError(err);
  }
}

// ---------------------------------------------------------------------------------------------
// Actions, by the name in data-action

const actions = {
  cat(el) {
    S.view.cat = el.dataset.value;
    S.view.tab = "all";
    location.hash = libraryHash(S.view);
  },
  tab(el) {
    S.view.tab = el.dataset.value;
    location.hash = libraryHash(S.view);
  },
  sort(el) {
    S.view.sort = el.dataset.value;
    location.hash = libraryHash(S.view);
  },
  "open-play"(el) {
    location.hash = "#/play/" + encodeURIComponent(el.dataset.slug);
  },
  "close-detail"() {
    closeDetail();
  },
  overlay(el, e) {
    if (e.target === el) closeDetail();
  },
  img(el) {
    S.detail.img = Number(el.dataset.i) || 0;
    renderModal();
  },
  "detail-tab"(el) {
    S.detail.tab = el.dataset.value;
    renderModal();
  },
  rail(el) {
    const rail = $("rail");
    if (rail) rail.scrollBy({ left: Number(el.dataset.dir) * rail.clientWidth, behavior: "smooth" });
  },
  "toggle-lang"() {
    setLanguage(LANG === "zh" ? "en" : "zh");
  },
  "set-lang"(el) {
    setLanguage(el.dataset.value);
  },
  "open-sync"() {
    openModal("sync");
  },
  "start-sync"() {
    startSync();
  },
  async "cancel-sync"() {
    try {
      await api("sync/cancel", {});
    } catch (err) {
      showError(err);
    }
    poll();
  },
  "close-modal"() {
    closeModal();
  },
  async "welcome-start"() {
    if (S.welcomeBusy) return;
    const st = S.server;
    const lib = st.library || {};
    let dir;
    if (st.native) dir = S.pendingDir || lib.dir || lib.defaultDir || "";
    else dir = $("dir-input") ? $("dir-input").value : "";
    S.welcomeBusy = true;
    render();
    try {
      if (dir && dir !== lib.dir) await api("library/set", { dir, mode: "switch" });
      await poll();
      // Until the folder's index is read it cannot tell a library from an empty folder: a first
      // download of a library would start. The page goes on drawing meanwhile.
      while (isReading(S.server)) {
        await sleep(250);
        await poll();
      }
      if (S.server.library && S.server.library.hasIndex) {
        await loadCatalog();
        return;
      }
      await api("sync/start", {});
      await poll(true);
    } catch (err) {
      showError(err);
    } finally {
      S.welcomeBusy = false;
      render();
    }
  },
  async "choose-dir-welcome"() {
    try {
      let dir;
      if (S.server.native) dir = ((await api("library/choose", {})) || {}).dir || "";
      else dir = $("dir-input") ? $("dir-input").value.trim() : "";
      if (dir) {
        S.pendingDir = dir;
        render();
      }
    } catch (err) {
      showError(err);
    }
  },
  "choose-dir"() {
    return changeLibraryDir();
  },
  "set-dir"(el) {
    applyPendingDir(el.dataset.mode);
  },
  async "reveal-library"() {
    try {
      await api("reveal", { target: "library" });
    } catch (err) {
      showError(err);
    }
  },
  async "reveal-play"(el) {
    try {
      await api("reveal", { target: "play", slug: el.dataset.slug });
    } catch (err) {
      // "not_found" here is the play's folder, not a device that never appeared.
      if (err && err.code === "not_found") toast(t("flash_play_missing"), true);
      else showError(err);
    }
  },
  async "open-web"(el) {
    const slug = el.dataset.slug;
    try {
      await whileReading(() => api("open-web", { slug }), () => S.detail.slug === slug);
    } catch (err) {
      showError(err);
    }
  },
  async "check-update"() {
    S.checking = true;
    render();
    try {
      await api("update/check", {});
      await new Promise((resolve) => setTimeout(resolve, 1200));
    } catch (err) {
      showError(err);
    }
    S.checking = false;
    await poll();
    render();
  },
  flash(el) {
    openInstall(el.dataset.slug);
  },
  "fetch-retry"() {
    requestFetch();
    updateModal();
  },
  "pick-port"(el) {
    S.flash.port = el.value;
    updateModal();
  },
  "install-driver"() {
    installDriver();
  },
  "scan-ports"() {
    S.flash.ports = undefined;
    updateModal();
    scanPorts();
  },
  "start-flash"() {
    startFlash();
  },
  "go-restore"(el, e) {
    e.preventDefault();
    if (S.server.flash && S.server.flash.active) return;
    closeModal();
    location.hash = "#/restore";
  },
  "flash-retry"() {
    retryInstall();
  },
  "restore-confirm"() {
    S.restore.confirm = true;
    updateRestore();
  },
  "restore-unconfirm"() {
    S.restore.confirm = false;
    updateRestore();
  },
  "restore-go"() {
    startRestore();
  },
  async "restore-retry"() {
    await api("flash/reset", {}).catch(() => {});
    startRestore();
  },
  async "restore-reset"() {
    await api("flash/reset", {}).catch(() => {});
    poll(true);
  },
  async "backup-go"() {
    await api("flash/reset", {}).catch(() => {});
    try {
      await api("firmware-backup/start", {});
    } catch (err) {
      showError(err);
    }
    poll(true);
  },
  async "backup-again"() {
    await api("flash/reset", {}).catch(() => {});
    poll(true);
  },
  async "restore-cancel"() {
    try {
      await api("restore/cancel", {});
    } catch (err) {
      // A backup refuses once it reads the flash; "writing has started" is not true of it.
      const f = (S.server && S.server.flash) || {};
      if (err.code === "not_cancellable" && f.kind === "backup") toast(t("r_busy_backup"), true);
      else showError(err);
    }
    poll();
  },
  async "reveal-backup"() {
    try {
      await api("reveal", { target: "backup" });
    } catch (err) {
      showError(err);
    }
  },
  async "reveal-session"() {
    try {
      await api("reveal", { target: "restore-session" });
    } catch (err) {
      showError(err);
    }
  },
  "choose-backup"() {
    return chooseBackup();
  },
};

wireEvents();
applyRoute();
poll(true);
