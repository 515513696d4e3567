/*
 * Maps city time zones between numeric ids and names, and works out a zone's offset from UTC at a
 * given moment. Three parallel tables, indexed by the id, hold the stored name, the standard
 * offset and the daylight-saving rule, so an entry added, removed or moved in one needs the same
 * change in the others. A stored name is the city followed directly by a two-letter code, while
 * callers see the code, an underscore and the city; parseNameToId and idToString convert between
 * the two. kCount serves as the invalid id, which the lookups answer with 0 or an empty string.
 */
#include "core/common/QelTimeZone.h"

#include "core/common/QelDate.h"
#include "core/common/QelDaylightSaving.h"
#include "core/common/QelTime.h"

#include <cstring>
#include <ctime>

namespace qel {

// clang-format off
const char* const TimeZone::cityWithId[TimeZone::kCount] = {
    "AlgiersDZ",  // 0
    "LuandaAO",  // 1
    "Porto - NovoBJ",  // 2
    "GaboroneBW",  // 3
    "OuagadougouBF",  // 4
    "BujumburaBI",  // 5
    "DoualaCM",  // 6
    "BanguiCF",  // 7
    "NdjamenaTD",  // 8
    "MoroniKM",  // 9
    "BrazzavilleCG",  // 10
    "KinshasaCD",  // 11
    "LubumbashiCD",  // 12
    "DjiboutiDJ",  // 13
    "AsmaraER",  // 14
    "CairoEG",  // 15
    "MalaboGQ",  // 16
    "Addis AbabaET",  // 17
    "LibrevilleGA",  // 18
    "BanjulGM",  // 19
    "AccraGH",  // 20
    "ConakryGN",  // 21
    "BissauGW",  // 22
    "AbidjanCI",  // 23
    "NairobiKE",  // 24
    "MaseruLS",  // 25
    "MonroviaLR",  // 26
    "TripoliLY",  // 27
    "AntananarivoMG",  // 28
    "BlantyreMW",  // 29
    "BamakoML",  // 30
    "NouakchottMR",  // 31
    "MamoutzouYT",  // 32
    "CasablancaMA",  // 33
    "MaputoMZ",  // 34
    "WindhoekNA",  // 35
    "NiameyNE",  // 36
    "LagosNG",  // 37
    "KigaliRW",  // 38
    "São ToméST",  // 39
    "DakarSN",  // 40
    "FreetownSL",  // 41
    "CeutaES",  // 42
    "MogadishuSO",  // 43
    "JohannesburgZA",  // 44
    "JubaSS",  // 45
    "KhartoumSD",  // 46
    "MbabaneSZ",  // 47
    "Dar es SalaamTZ",  // 48
    "LomeTG",  // 49
    "TunisTN",  // 50
    "KampalaUG",  // 51
    "El AaiunEH",  // 52
    "LusakaZM",  // 53
    "HarareZW",  // 54
    "The ValleyAI",  // 55
    "Saint JohnsAG",  // 56
    "Buenos AiresAR",  // 57
    "CórdobaAR",  // 58
    "MendozaAR",  // 59
    "Rio GallegosAR",  // 60
    "SaltaAR",  // 61
    "UshuaiaAR",  // 62
    "NassauBS",  // 63
    "BridgetownBB",  // 64
    "BelmopanBZ",  // 65
    "La PazBO",  // 66
    "KralendijkBQ",  // 67
    "AraguaínaBR",  // 68
    "BelémBR",  // 69
    "Boa VistaBR",  // 70
    "Campo GrandeBR",  // 71
    "CuiabáBR",  // 72
    "FortalezaBR",  // 73
    "Fernando de NoronhaBR",  // 74
    "MaceióBR",  // 75
    "ManausBR",  // 76
    "Porto VelhoBR",  // 77
    "RecifeBR",  // 78
    "Rio BrancoBR",  // 79
    "Rio de JaneiroBR",  // 80
    "SalvadorBR",  // 81
    "SantarémBR",  // 82
    "São PauloBR",  // 83
    "Road TownVG",  // 84
    "Blanc - SablonCA",  // 85
    "CrestonCA",  // 86
    "Coral HarbourCA",  // 87
    "EdmontonCA",  // 88
    "Fort St JohnCA",  // 89
    "Goose BayCA",  // 90
    "HalifaxCA",  // 91
    "MontrealCA",  // 92
    "ReginaCA",  // 93
    "St JohnsCA",  // 94
    "Thunder BayCA",  // 95
    "TorontoCA",  // 96
    "VancouverCA",  // 97
    "WinnipegCA",  // 98
    "George TownKY",  // 99
    "SantiagoCL",  // 100
    "BogotaCO",  // 101
    "San JoséCR",  // 102
    "HavanaCU",  // 103
    "WillemstadCW",  // 104
    "RoseauDM",  // 105
    "Santo DomingoDO",  // 106
    "GuayaquilEC",  // 107
    "San SalvadorSV",  // 108
    "CayenneGF",  // 109
    "Basse - TerreGP",  // 110
    "GuatemalaGT",  // 111
    "GeorgetownGY",  // 112
    "Port - au - PrinceHT",  // 113
    "TegucigalpaHN",  // 114
    "KingstonJM",  // 115
    "Fort - de - FranceMQ",  // 116
    "GuadalajaraMX",  // 117
    "CancúnMX",  // 118
    "ChihuahuaMX",  // 119
    "HermosilloMX",  // 120
    "MatamorosMX",  // 121
    "MazatlanMX",  // 122
    "Mexico CityMX",  // 123
    "MonterreyMX",  // 124
    "Ciudad JuarezMX",  // 125
    "TijuanaMX",  // 126
    "BradesMS",  // 127
    "ArubaAW",  // 128
    "ManaguaNI",  // 129
    "Alaska TimeAK",  // 130
    "Central TimeCT",  // 131
    "Eastern TimeET",  // 132
    "Mountain TimeMT",  // 133
    "Pacific TimePT",  // 134
    "PanamaPA",  // 135
    "AsuncionPY",  // 136
    "LimaPE",  // 137
    "San JuanPR",  // 138
    "GustaviaBL",  // 139
    "GrenadaGD",  // 140
    "BasseterreKN",  // 141
    "CastriesLC",  // 142
    "PhilipsburgSX",  // 143
    "MarigotMF",  // 144
    "Saint - PierrePM",  // 145
    "KingstownVC",  // 146
    "ParamariboSR",  // 147
    "Port of SpainTT",  // 148
    "Cockburn TownTC",  // 149
    "MontevideoUY",  // 150
    "AdakUS",  // 151
    "AnchorageUS",  // 152
    "ChicagoUS",  // 153
    "DenverUS",  // 154
    "DetroitUS",  // 155
    "IndianapolisUS",  // 156
    "HonoluluUS",  // 157
    "HoustonCT",  // 158
    "Los AngelesUS",  // 159
    "LouisvilleUS",  // 160
    "New YorkUS",  // 161
    "PhiladelphiaUS",  // 162
    "PhoenixUS",  // 163
    "Salt Lake CityUS",  // 164
    "Charlotte AmalieVI",  // 165
    "CaracasVE",  // 166
    "CaseyAQ",  // 167
    "DavisAQ",  // 168
    "Dumont d'UrvilleAQ",  // 169
    "MacquarieAU",  // 170
    "MawsonAQ",  // 171
    "McMurdoAQ",  // 172
    "PalmerAQ",  // 173
    "RotheraAQ",  // 174
    "South PoleAQ",  // 175
    "SyowaAQ",  // 176
    "VostokAQ",  // 177
    "BakuAZ",  // 178
    "KabulAF",  // 179
    "YerevanAM",  // 180
    "ManamaBH",  // 181
    "DhakaBD",  // 182
    "ThimphuBT",  // 183
    "Bandar Seri B.BN",  // 184
    "Phnom PenhKH",  // 185
    "BeijingCN",  // 186
    "ChongqingCN",  // 187
    "LhasaCN",  // 188
    "ShanghaiCN",  // 189
    "ShenzhenCN",  // 190
    "ÜrümqiCN",  // 191
    "TbilisiGE",  // 192
    "Hong KongHK",  // 193
    "KolkataIN",  // 194
    "JakartaID",  // 195
    "JayapuraID",  // 196
    "MakassarID",  // 197
    "PontianakID",  // 198
    "BaghdadIQ",  // 199
    "TehranIR",  // 200
    "JerusalemIL",  // 201
    "TokyoJP",  // 202
    "AmmanJO",  // 203
    "AlmatyKZ",  // 204
    "AqtobeKZ",  // 205
    "Kuwait CityKW",  // 206
    "BishkekKG",  // 207
    "VientianeLA",  // 208
    "BeirutLB",  // 209
    "Kuala LumpurMY",  // 210
    "KuchingMY",  // 211
    "MacauMO",  // 212
    "HovdMN",  // 213
    "UlaanbaatarMN",  // 214
    "RangoonMM",  // 215
    "KathmanduNP",  // 216
    "PyongyangKP",  // 217
    "MuscatOM",  // 218
    "KarachiPK",  // 219
    "GazaPS",  // 220
    "HebronPS",  // 221
    "ManilaPH",  // 222
    "ColomboLK",  // 223
    "DamascusSY",  // 224
    "DohaQA",  // 225
    "AnadyrRU",  // 226
    "ChitaRU",  // 227
    "IrkutskRU",  // 228
    "KamchatkaRU",  // 229
    "KhandygaRU",  // 230
    "KrasnoyarskRU",  // 231
    "MagadanRU",  // 232
    "NovosibirskRU",  // 233
    "OmskRU",  // 234
    "SakhalinRU",  // 235
    "SrednekolymskRU",  // 236
    "Ust - NeraRU",  // 237
    "YekaterinburgRU",  // 238
    "VladivostokRU",  // 239
    "YakutskRU",  // 240
    "RiyadhSA",  // 241
    "SingaporeSG",  // 242
    "SeoulKR",  // 243
    "TaipeiTW",  // 244
    "DushanbeTJ",  // 245
    "BangkokTH",  // 246
    "DiliTL",  // 247
    "AshgabatTM",  // 248
    "DubaiAE",  // 249
    "SamarkandUZ",  // 250
    "TashkentUZ",  // 251
    "Ho Chi MinhVN",  // 252
    "AdenYE",  // 253
    "Ponta DelgadaPT",  // 254
    "HamiltonBM",  // 255
    "PraiaCV",  // 256
    "StanleyFK",  // 257
    "MadeiraPT",  // 258
    "King Edw.P.GS",  // 259
    "Canary IslandsES",  // 260
    "JamestownSH",  // 261
    "AdelaideAU",  // 262
    "BrisbaneAU",  // 263
    "DarwinAU",  // 264
    "EuclaAU",  // 265
    "HobartAU",  // 266
    "Lord HoweAU",  // 267
    "MelbourneAU",  // 268
    "PerthAU",  // 269
    "SydneyAU",  // 270
    "Pago PagoAS",  // 271
    "Easter IslandCL",  // 272
    "The SettlementCX",  // 273
    "RarotongaCK",  // 274
    "GalapagosEC",  // 275
    "NadiFJ",  // 276
    "MarquesasPF",  // 277
    "GambierPF",  // 278
    "TahitiPF",  // 279
    "HagåtñaGU",  // 280
    "KantonKI",  // 281
    "KiritimatiKI",  // 282
    "TarawaKI",  // 283
    "KwajaleinMH",  // 284
    "MajuroMH",  // 285
    "ChuukFM",  // 286
    "KosraeFM",  // 287
    "PohnpeiFM",  // 288
    "YarenNR",  // 289
    "NoumeaNC",  // 290
    "AucklandNZ",  // 291
    "Chatham IslandsNZ",  // 292
    "AlofiNU",  // 293
    "KingstonNF",  // 294
    "SaipanMP",  // 295
    "KororPW",  // 296
    "BougainvillePG",  // 297
    "Port MoresbyPG",  // 298
    "AdamstownPN",  // 299
    "ApiaWS",  // 300
    "HoniaraSB",  // 301
    "FakaofoTK",  // 302
    "NukualofaTO",  // 303
    "FunafutiTV",  // 304
    "Midway AtollUM",  // 305
    "Johnston AtollUM",  // 306
    "Wake IslandUM",  // 307
    "Port VilaVU",  // 308
    "Mata - UtuWF",  // 309
    "TiraneAL",  // 310
    "AndorraAD",  // 311
    "ViennaAT",  // 312
    "MinskBY",  // 313
    "BrusselsBE",  // 314
    "SarajevoBA",  // 315
    "SofiaBG",  // 316
    "ZagrebHR",  // 317
    "PragueCZ",  // 318
    "KyreniaCY",  // 319
    "NicosiaCY",  // 320
    "CopenhagenDK",  // 321
    "TallinnEE",  // 322
    "TórshavnFO",  // 323
    "HelsinkiFI",  // 324
    "ParisFR",  // 325
    "BerlinDE",  // 326
    "GibraltarGI",  // 327
    "AthensGR",  // 328
    "DanmarkshavnGL",  // 329
    "NuukGL",  // 330
    "ScoresbysundGL",  // 331
    "Thule Air BaseGL",  // 332
    "St.Peter PortGG",  // 333
    "BudapestHU",  // 334
    "ReykjavikIS",  // 335
    "DublinIE",  // 336
    "DouglasIM",  // 337
    "RomeIT",  // 338
    "Saint HelierJE",  // 339
    "RigaLV",  // 340
    "VaduzLI",  // 341
    "VilniusLT",  // 342
    "LuxembourgLU",  // 343
    "SkopjeMK",  // 344
    "VallettaMT",  // 345
    "Chi?in?uMD",  // 346
    "MonacoMC",  // 347
    "PodgoricaME",  // 348
    "AmsterdamNL",  // 349
    "OsloNO",  // 350
    "WarsawPL",  // 351
    "LisbonPT",  // 352
    "BucharestRO",  // 353
    "KaliningradRU",  // 354
    "MoscowRU",  // 355
    "SamaraRU",  // 356
    "San MarinoSM",  // 357
    "BelgradeRS",  // 358
    "BratislavaSK",  // 359
    "LjubljanaSI",  // 360
    "MadridES",  // 361
    "LongyearbyenSJ",  // 362
    "StockholmSE",  // 363
    "ZürichCH",  // 364
    "IstanbulTR",  // 365
    "KievUA",  // 366
    "SimferopolRU",  // 367
    "LondonGB",  // 368
    "VaticanVA",  // 369
    "MariehamnAX",  // 370
    "Diego GarciaIO",  // 371
    "BantamCC",  // 372
    "Port - aux - FrançaisTF",  // 373
    "MaléMV",  // 374
    "Port LouisMU",  // 375
    "Saint - DenisRE",  // 376
    "MahéSC",  // 377
    "UTC - 12 : 00UT",  // 378
    "UTC - 11 : 00UT",  // 379
    "UTC - 10 : 00UT",  // 380
    "UTC - 09 : 30UT",  // 381
    "UTC - 09 : 00UT",  // 382
    "UTC - 08 : 00UT",  // 383
    "UTC - 07 : 00UT",  // 384
    "UTC - 06 : 00UT",  // 385
    "UTC - 05 : 00UT",  // 386
    "UTC - 04 : 00UT",  // 387
    "UTC - 03 : 30UT",  // 388
    "UTC - 03 : 00UT",  // 389
    "UTC - 02 : 00UT",  // 390
    "UTC - 01 : 00UT",  // 391
    "UTC + 00 : 00UT",  // 392
    "UTC + 01 : 00UT",  // 393
    "UTC + 02 : 00UT",  // 394
    "UTC + 03 : 00UT",  // 395
    "UTC + 03 : 30UT",  // 396
    "UTC + 04 : 00UT",  // 397
    "UTC + 04 : 30UT",  // 398
    "UTC + 05 : 00UT",  // 399
    "UTC + 05 : 30UT",  // 400
    "UTC + 05 : 45UT",  // 401
    "UTC + 06 : 00UT",  // 402
    "UTC + 06 : 30UT",  // 403
    "UTC + 07 : 00UT",  // 404
    "UTC + 08 : 00UT",  // 405
    "UTC + 08 : 30UT",  // 406
    "UTC + 08 : 45UT",  // 407
    "UTC + 09 : 00UT",  // 408
    "UTC + 09 : 30UT",  // 409
    "UTC + 10 : 00UT",  // 410
    "UTC + 10 : 30UT",  // 411
    "UTC + 11 : 00UT",  // 412
    "UTC + 12 : 00UT",  // 413
    "UTC + 12 : 45UT",  // 414
    "UTC + 13 : 00UT",  // 415
    "UTC + 14 : 00UT",  // 416
};

// Standard offsets in quarter hours, a unit that lets these values fit a signed byte: UTC + 14 :
// 00 is 56, where 840 minutes would not fit. Zones west of Greenwich are negative. New York (161)
// has -20, so -20 * 15 = -300 minutes; Kathmandu (216) has 23, which is 345 minutes or 5:45.
// Daylight saving is not included here; getOffset_s adds it by way of dstRule.
const std::int8_t TimeZone::offset_6p2[TimeZone::kCount] = {
    4, 4, 4, 8, 0, 8, 4, 4, 4, 12, 4, 4, 8, 12, 12, 8, 4, 12, 4, 0, 0, 0, 0, 0, 12, 8, 0, 8, 12,
    8, 0, 0, 12, 0, 8, 8, 4, 4, 8, 4, 0, 0, 4, 12, 8, 12, 8, 8, 12, 0, 4, 12, 0, 8, 8, -16, -16,
    -12, -12, -12, -12, -12, -12, -20, -16, -24, -16, -16, -12, -12, -16, -16, -16, -12, -8,
    -12, -16, -16, -12, -20, -12, -12, -12, -12, -16, -16, -28, -20, -28, -28, -16, -16, -20,
    -24, -14, -20, -20, -32, -24, -20, -16, -20, -24, -20, -16, -16, -16, -20, -24, -12, -16,
    -24, -16, -20, -24, -20, -16, -24, -20, -28, -28, -24, -28, -24, -24, -28, -32, -16, -16,
    -24, -36, -24, -20, -28, -32, -20, -16, -20, -16, -16, -16, -16, -16, -16, -16, -12, -16,
    -12, -16, -16, -12, -40, -36, -24, -28, -20, -20, -40, -24, -32, -20, -20, -20, -28, -28,
    -16, -16, 32, 28, 40, 44, 20, 48, -12, -12, 48, 12, 24, 16, 18, 16, 12, 24, 24, 32, 28, 32,
    32, 32, 32, 32, 32, 16, 32, 22, 28, 36, 32, 28, 12, 14, 8, 36, 8, 24, 20, 12, 24, 28, 8, 32,
    32, 32, 28, 32, 26, 23, 34, 16, 20, 8, 8, 32, 22, 8, 12, 48, 36, 32, 48, 36, 28, 44, 28, 24,
    44, 44, 40, 20, 40, 36, 12, 32, 36, 32, 20, 28, 36, 20, 16, 20, 20, 28, 12, -4, -16, -4,
    -12, 0, -8, 0, 0, 38, 40, 38, 35, 40, 42, 40, 32, 40, -44, -24, 28, -40, -24, 48, -38, -36,
    -40, 40, 52, 56, 48, 48, 48, 40, 44, 44, 48, 44, 48, 51, -44, 44, 40, 36, 44, 40, -32, 52,
    44, 52, 52, 48, -44, -40, 48, 44, 48, 4, 4, 4, 12, 4, 4, 8, 4, 4, 8, 8, 4, 8, 0, 8, 4, 4, 4,
    8, 0, -12, -4, -16, 0, 4, 0, 0, 0, 4, 0, 8, 4, 8, 4, 4, 4, 8, 4, 4, 4, 4, 4, 0, 8, 8, 12,
    16, 4, 4, 4, 4, 4, 4, 4, 4, 12, 8, 12, 0, 4, 8, 24, 26, 20, 20, 16, 16, 16, -48, -44, -40,
    -38, -36, -32, -28, -24, -20, -16, -14, -12, -8, -4, 0, 4, 8, 12, 14, 16, 18, 20, 22, 23,
    24, 26, 28, 32, 34, 35, 36, 38, 40, 42, 44, 48, 51, 52, 56,
};

// Row numbers of i8RuleTable, where 0 means no daylight saving. New York (161) uses row 6 and
// Ceuta (42) row 1. The -1 at Palmer (173) lies outside that table, and ruleRow turns it into row
// 0, so it also means no daylight saving. A new rule must be in i8RuleTable, with kDstRuleCount
// raised, before its number is used here; until then the zone would stay on standard time all year
// without any error.
const std::int8_t TimeZone::dstRule[TimeZone::kCount] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 6, 0, 0, 0, 0, 0, 0, 0, 20, 20, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 20, 0, 0, 0, 0, 6, 0, 6,
    6, 6, 0, 6, 6, 6, 6, 6, 0, 22, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 8, 0, 8, 0,
    6, 8, 8, 8, 6, 6, 0, 0, 0, 6, 6, 6, 6, 6, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 6,
    6, 6, 6, 6, 6, 0, 6, 6, 6, 6, 6, 0, 6, 0, 0, 0, 0, 0, 0, 0, 13, -1, 0, 13, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 15, 0, 19, 0, 0, 0, 0, 0, 4, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 17, 17, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 6, 0, 0, 1, 0, 1, 0, 11, 0, 0, 0, 11, 12, 11, 0, 11,
    0, 23, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 13, 13, 0, 0, 0, 0, 0, 0, 0,
    13, 0, 0, 14, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0,
    18, 1, 6, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1,
    1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
// clang-format on

namespace {
// Length of the code at the end of a stored name. The functions below subtract it from the name's
// length, so each entry of cityWithId needs at least this many bytes.
constexpr std::size_t kCodeLength = 2;

// Compares the external form (code, "_", city) of a stored name with the text.
bool externalNameEquals(const char* stored, const char* name) {
    const std::size_t length = std::strlen(stored);
    // An entry this short has no full code, and the unsigned subtraction below would wrap round to
    // a huge length.
    if (length < kCodeLength) return false;
    const std::size_t cityLength = length - kCodeLength;
    // The order of the tests keeps the reads inside the name. Two equal code bytes prove that
    // name[2] can be read, the underscore proves the same for name[3], and an equal city proves it
    // for name[length + 1]. For "US_New York" against "New YorkUS", length is 10, cityLength is 8
    // and the terminator is expected at index 11. Without that last test, a name with extra text
    // after the city would match too.
    return std::strncmp(name, stored + cityLength, kCodeLength) == 0 &&
           name[kCodeLength] == '_' &&
           std::strncmp(name + kCodeLength + 1, stored, cityLength) == 0 &&
           name[length + 1] == '\0';
}
}  // namespace

// Compares the name with each entry in turn, in place, and stops at the first match. The match is
// byte for byte, case and spaces included, and needs the code as well as the city, which tells
// "JM_Kingston" (115) from "NF_Kingston" (294). An unknown name costs a pass over the whole table,
// so keep the id instead of parsing the same name repeatedly.
TimeZone::Id TimeZone::parseNameToId(const char* name) {
    // A null name gets the same answer as an unknown one, because strncmp must not be given a null
    // pointer.
    if (name == nullptr) return kCount;
    for (Id id = 0; id < kCount; ++id) {
        if (externalNameEquals(cityWithId[id], name)) return id;
    }
    // The other methods here accept kCount, so a failed parse can be passed on to them. A caller
    // that must tell an unknown city from a zone on UTC has to test for it, since getOffset_s
    // gives 0 for both.
    return kCount;
}

// Takes the standard offset from the table, splits the UTC time into calendar fields and lets
// daylightsavingGetDSTCorrection2 supply the shift that holds at that moment. New York has -300
// minutes and row 6: a time in July 2024 gives 60 * (-300 + 60) = -14400 seconds, one in January
// gives -18000. Adding the result to the UTC seconds yields local time. The standard offset and
// the rule number are the same for all dates.
std::int32_t TimeZone::getOffset_s(Id id, std::int64_t utcSeconds) {
    if (id >= kCount) return 0;
    // The daylight-saving functions expect minutes. The table runs from -48 to 56, so the product
    // lies between -720 and 840 and fits 16 bits.
    const std::int16_t offsetMinutes = static_cast<std::int16_t>(offset_6p2[id] * 15);
    std::time_t t = static_cast<std::time_t>(utcSeconds);
    std::tm parts{};
    // The conversion fails when the year does not fit in tm_year; the zone then gets its standard
    // offset, without daylight saving.
    if (gmtimep(&t, &parts) == nullptr) return 60 * offsetMinutes;
    const Date date{static_cast<std::int16_t>(parts.tm_year + 1900),
                    static_cast<std::uint8_t>(parts.tm_mon + 1),
                    static_cast<std::uint8_t>(parts.tm_mday)};
    // The seconds can be dropped: offsets and change times are whole minutes, so 00:59:00 and
    // 00:59:59 UTC fall on the same side of a change.
    const TimeHM time{static_cast<std::uint8_t>(parts.tm_hour),
                      static_cast<std::uint8_t>(parts.tm_min)};
    // The UTC date and time go in unshifted, because the callee moves them to local standard time
    // itself; adding the offset here first would apply it twice. The sum is in minutes, and the
    // factor 60 turns it into seconds.
    return 60 * (offsetMinutes +
                 daylightsavingGetDSTCorrection2(date, time, offsetMinutes, dstRule[id]));
}

// The result points into the static table, so it stays valid for the whole run and must not be
// freed. The code is the tail of the stored name and shares its terminator, so no copy is needed:
// "New YorkUS" has 10 bytes and the pointer skips 8, leaving "US".
const char* TimeZone::getShortName(Id id) {
    if (id >= kCount) return "";
    const char* stored = cityWithId[id];
    return stored + std::strlen(stored) - kCodeLength;
}

// Writes the form that parseNameToId reads. The buffer's size is not passed in, so the caller must
// provide the stored name's length plus 2 bytes, for the underscore and the terminator. Id 161,
// "New YorkUS", has 10 bytes and fills 12 as "US_New York". Count bytes, not letters: an accented
// letter takes more than one byte in UTF-8.
void TimeZone::idToString(Id id, char* buffer) {
    if (buffer == nullptr) return;
    if (id >= kCount) {
        // An invalid id still leaves a terminated, empty string, so the buffer needs at least one
        // byte even then.
        buffer[0] = '\0';
        return;
    }
    const char* stored = cityWithId[id];
    const std::size_t cityLength = std::strlen(stored) - kCodeLength;
    // The code moves from the end of the stored name to the front, and the city follows at index
    // 3. Neither memcpy copies a terminator, so it is written last.
    std::memcpy(buffer, stored + cityLength, kCodeLength);
    buffer[kCodeLength] = '_';
    std::memcpy(buffer + kCodeLength + 1, stored, cityLength);
    buffer[kCodeLength + 1 + cityLength] = '\0';
}

}  // namespace qel
