#pragma once

// The code points of the "MaterialIcons" font that the screens and the notification texts use,
// by the name of the glyph each one draws. Where one glyph comes in two styles, the round one
// (or else the filled one) has the plain name and the other carries its style.

namespace palvex::Icons {

inline constexpr char32_t accessTime = 0xE03A;             // access_time, filled
inline constexpr char32_t addCircle = 0xF52D;              // add_circle, round
inline constexpr char32_t arrowBack = 0xE092;              // arrow_back, filled
inline constexpr char32_t arrowBackIos = 0xF571;           // arrow_back_ios, round
inline constexpr char32_t arrowDownward = 0xF575;          // arrow_downward, round
inline constexpr char32_t arrowUpward = 0xF57E;            // arrow_upward, round
inline constexpr char32_t attachFile = 0xE0B1;             // attach_file, filled
inline constexpr char32_t calendarToday = 0xE122;          // calendar_today, filled
inline constexpr char32_t calendarTodayOutlined = 0xEF11;  // calendar_today, outlined
inline constexpr char32_t cardGiftcard = 0xE13E;           // card_giftcard, filled
inline constexpr char32_t checkCircleFilled = 0xE159;      // check_circle, filled
inline constexpr char32_t checkCircle = 0xF635;            // check_circle, round
inline constexpr char32_t checkCircleOutline = 0xE15A;     // check_circle_outline, filled
inline constexpr char32_t chevronRight = 0xE15F;           // chevron_right, filled
inline constexpr char32_t close = 0xF647;                  // close, round
inline constexpr char32_t cloudDownload = 0xE172;          // cloud_download, filled
inline constexpr char32_t cloudOff = 0xF64E;               // cloud_off, round
inline constexpr char32_t cloudUpload = 0xE175;            // cloud_upload, filled
inline constexpr char32_t deleteOutline = 0xF696;          // delete_outline, round
inline constexpr char32_t downloadFilled = 0xE201;         // download, filled
inline constexpr char32_t download = 0xF6DF;               // download, round
inline constexpr char32_t email = 0xF018;                  // email, outlined
inline constexpr char32_t errorOutlineFilled = 0xE238;     // error_outline, filled
inline constexpr char32_t errorOutline = 0xF712;           // error_outline, round
inline constexpr char32_t home = 0xF7F5;                   // home, round
inline constexpr char32_t hourglassEmpty = 0xF7FE;         // hourglass_empty, round
inline constexpr char32_t infoOutline = 0xE33D;            // info_outline, filled
inline constexpr char32_t insertDriveFile = 0xF12D;        // insert_drive_file, outlined
inline constexpr char32_t libraryBooks = 0xF850;           // library_books, round
inline constexpr char32_t lockOutline = 0xE3B1;            // lock_outline, filled
inline constexpr char32_t login = 0xF88A;                  // login, round
inline constexpr char32_t logout = 0xF88B;                 // logout, round
inline constexpr char32_t notifications = 0xF002A;         // notifications, round
inline constexpr char32_t notificationsNone = 0xF0027;     // notifications_none, round
inline constexpr char32_t personFilled = 0xE491;           // person, filled
inline constexpr char32_t person = 0xF0071;                // person, round
inline constexpr char32_t personAddFilled = 0xE492;        // person_add, filled
inline constexpr char32_t personAdd = 0xF006A;             // person_add, round
inline constexpr char32_t personOutline = 0xE497;          // person_outline, filled
inline constexpr char32_t refreshFilled = 0xE514;          // refresh, filled
inline constexpr char32_t refresh = 0xF00E9;               // refresh, round
inline constexpr char32_t security = 0xF013E;              // security, round
inline constexpr char32_t sendFilled = 0xE571;             // send, filled
inline constexpr char32_t send = 0xF0147;                  // send, round
inline constexpr char32_t shield = 0xF379;                 // shield, outlined
inline constexpr char32_t swapHoriz = 0xF01FA;             // swap_horiz, round
inline constexpr char32_t timer = 0xF023C;                 // timer, round
inline constexpr char32_t token = 0xF058E;                 // token, filled
inline constexpr char32_t upload = 0xF026B;                // upload, round
inline constexpr char32_t warningAmber = 0xF02A0;          // warning_amber, round

}  // namespace palvex::Icons
