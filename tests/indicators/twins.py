"""Plain-Python transcriptions of the 36 indicator formulas.

Each twin builds its expression with the same operators, in the notation the formulas are
published in, so that a compiled indicator and its twin print identically when the operand order,
the grouping, the constants (integer or float, left or right) and the parameter arithmetic agree.
Each returns the list of its lines in field order.
"""
from zorbel.func import ABS, DMA, EMA_CN, IF, MAX, REF, SMA_CN
from zorbel.leaf import Factor
from zorbel.rolling import AVEDEV, COUNT, HHV, LLV, MA, SLOPE, STD, SUM

CLOSE, OPEN, HIGH, LOW = Factor("close"), Factor("open"), Factor("high"), Factor("low")
VOL, TURNOVER, CAPITAL = Factor("volume"), Factor("total_turnover"), Factor("capital")


def KDJ(N=9, M1=3, M2=3):
    RSV = (CLOSE - LLV(LOW, N)) / (HHV(HIGH, N) - LLV(LOW, N)) * 100
    K = EMA_CN(RSV, M1 * 2 - 1)
    D = EMA_CN(K, M2 * 2 - 1)
    J = K * 3 - D * 2
    return [K, D, J]


def DMI(M1=14, M2=6):
    TR = SUM(MAX(MAX(HIGH - LOW, ABS(HIGH - REF(CLOSE, 1))), ABS(LOW - REF(CLOSE, 1))), M1)
    HD = HIGH - REF(HIGH, 1)
    LD = REF(LOW, 1) - LOW
    DMP = SUM(IF((HD > 0) & (HD > LD), HD, 0), M1)
    DMM = SUM(IF((LD > 0) & (LD > HD), LD, 0), M1)
    DI1 = DMP * 100 / TR
    DI2 = DMM * 100 / TR
    ADX = MA(ABS(DI2 - DI1) / (DI1 + DI2) * 100, M2)
    ADXR = (ADX + REF(ADX, M2)) / 2
    return [DI1, DI2, ADX, ADXR]


def MACD(SHORT=12, LONG=26, M=9):
    DIFF = EMA_CN(CLOSE, SHORT) - EMA_CN(CLOSE, LONG)
    DEA = EMA_CN(DIFF, M)
    return [DIFF, DEA, (DIFF - DEA) * 2]


def RSI(N=6):
    LC = REF(CLOSE, 1)
    return MA(MAX(CLOSE - LC, 0), N) / MA(ABS(CLOSE - LC), N) * 100


def BOLL(N=20, P=2):
    MID = MA(CLOSE, N)
    return [MID + STD(CLOSE, N) * P, MID, MID - STD(CLOSE, N) * P]


def WR(N=10):
    return (HHV(HIGH, N) - CLOSE) / (HHV(HIGH, N) - LLV(LOW, N)) * 100


def BIAS(L1=5, L4=3, L5=10):
    return [(CLOSE - MA(CLOSE, L)) / MA(CLOSE, L) * 100 for L in (L1, L4, L5)]


def ASI(M1=26, M2=10):
    LC = REF(CLOSE, 1)
    AA = ABS(HIGH - LC)
    BB = ABS(LOW - LC)
    CC = ABS(HIGH - REF(LOW, 1))
    DD = ABS(LC - REF(OPEN, 1))
    R = IF((AA > BB) & (AA > CC), AA + BB / 2 + DD / 4,
           IF((BB > CC) & (BB > AA), BB + AA / 2 + DD / 4, CC + DD / 4))
    X = CLOSE - LC + (CLOSE - OPEN) / 2 + LC - REF(OPEN, 1)
    SI = X * 16 / R * MAX(AA, BB)
    A = SUM(SI, M1)
    return [A, MA(A, M2)]


def VR(M1=26, M=6):
    LC = REF(CLOSE, 1)
    V = SUM(IF(CLOSE > LC, VOL, 0), M1) / SUM(IF(CLOSE <= LC, VOL, 0), M1) * 100
    return [V, MA(V, M)]


def ARBR(M1=26):
    AR = SUM(HIGH - OPEN, M1) / SUM(OPEN - LOW, M1) * 100
    BR = SUM(MAX(0, HIGH - REF(CLOSE, 1)), M1) / SUM(MAX(0, REF(CLOSE, 1) - LOW), M1) * 100
    return [AR, BR]


def DPO(M1=20, M2=10, M3=6):
    D = CLOSE - REF(MA(CLOSE, M1), M2)
    return [D, MA(D, M3)]


def TRIX(M1=12, M2=20):
    TR = EMA_CN(EMA_CN(EMA_CN(CLOSE, M1), M1), M1)
    T = (TR - REF(TR, 1)) / REF(TR, 1) * 100
    return [T, MA(T, M2)]


def BBIBOLL(M1=3, M2=6, M3=12, M4=24, M=6, N=11):
    B = (MA(CLOSE, M1) + MA(CLOSE, M2) + MA(CLOSE, M3) + MA(CLOSE, M4)) / 4
    return [B, B + M * STD(B, N), B - M * STD(B, N)]


def MCST():
    return DMA(TURNOVER / VOL, 100 * VOL / CAPITAL)


def OBOS(N=10):
    r = IF(CLOSE > REF(CLOSE, 1), 1, -1)
    return SUM(r, N)


def LWR(N=9, M1=3, M2=3):
    RSV = (HHV(HIGH, N) - CLOSE) / (HHV(HIGH, N) - LLV(LOW, N)) * 100
    LWR1 = SMA_CN(RSV, M1, 1)
    return [LWR1, SMA_CN(LWR1, M2, 1)]


def ACCER(N=8):
    return SLOPE(CLOSE, N) / CLOSE


def CYF(N=21):
    return 100 - 100 / (1 + EMA_CN(VOL / CAPITAL, N))


def FSL():
    SWL = (EMA_CN(CLOSE, 5) * 7 + EMA_CN(CLOSE, 10) * 3) / 10
    SWS = DMA(EMA_CN(CLOSE, 12), MAX(1, 100 * (SUM(VOL, 5) / (3 * CAPITAL))))
    return [SWL, SWS]


def ADTM(N=23, M=8):
    DTM = IF(OPEN <= REF(OPEN, 1), 0, MAX(HIGH - OPEN, OPEN - REF(OPEN, 1)))
    DBM = IF(OPEN >= REF(OPEN, 1), 0, MAX(OPEN - LOW, OPEN - REF(OPEN, 1)))
    STM = SUM(DTM, N)
    SBM = SUM(DBM, N)
    A = IF(STM > SBM, (STM - SBM) / STM, IF(STM == SBM, 0, (STM - SBM) / SBM))
    return [A, MA(A, M)]


def ATR(N=23, M=9):
    TR = SUM(MAX(MAX(HIGH - LOW, ABS(HIGH - REF(CLOSE, 1))), ABS(LOW - REF(CLOSE, 1))), M)
    return [TR, MA(TR, N)]


def DKX(M=10):
    MID = (3 * CLOSE + LOW + OPEN + HIGH) / 6
    D = (20 * MID + 19 * REF(MID, 1) + 18 * REF(MID, 2) + 17 * REF(MID, 3) + 16 * REF(MID, 4)
         + 15 * REF(MID, 5) + 14 * REF(MID, 6) + 13 * REF(MID, 7) + 12 * REF(MID, 8) + 11 * REF(MID, 9)
         + 10 * REF(MID, 10) + 9 * REF(MID, 11) + 8 * REF(MID, 12) + 7 * REF(MID, 13) + 6 * REF(MID, 14)
         + 5 * REF(MID, 15) + 4 * REF(MID, 16) + 3 * REF(MID, 17) + 2 * REF(MID, 18) + REF(MID, 20)) / 210
    return [D, MA(D, M)]


def TAPI(M=6):
    T = TURNOVER / CLOSE
    return [T, MA(T, M)]


def OSC(N=10):
    return 100 * (CLOSE - MA(CLOSE, N))


def CCI(N=14):
    TYP = (HIGH + LOW + CLOSE) / 3
    return (TYP - MA(TYP, N)) / (0.015 * AVEDEV(TYP, N))


def ROC(N=12):
    return 100 * (CLOSE - REF(CLOSE, N)) / REF(CLOSE, N)


def MFI(N=14):
    TYP = (HIGH + LOW + CLOSE) / 3
    V1 = SUM(IF(TYP > REF(TYP, 1), TYP * VOL, 0), N) / SUM(IF(TYP < REF(TYP, 1), TYP * VOL, 0), N)
    return 100 - (100 / (1 + V1))


def MARSI(N=6):
    LC = REF(CLOSE, 1)
    R = SMA_CN(MAX(CLOSE - LC, 0), N, 1) / SMA_CN(ABS(CLOSE - LC), N, 1) * 100
    return MA(R, N)


def MTM(N=14, M=6):
    T = CLOSE - REF(CLOSE, N)
    return [T, MA(T, M)]


def SKD(N=9, M=3):
    LOWV = LLV(LOW, N)
    HIGHV = HHV(HIGH, N)
    RSV = EMA_CN((CLOSE - LOWV) / (HIGHV - LOWV) * 100, M)
    K = EMA_CN(RSV, M)
    return [K, MA(K, M)]


def UDL(N1=3, N2=5, N3=10, N4=20, M=6):
    U = (MA(CLOSE, N1) + MA(CLOSE, N2) + MA(CLOSE, N3) + MA(CLOSE, N4)) / 4
    return [U, MA(U, M)]


def CR(N=26, M1=10, M2=20, M3=40, M4=62):
    MID = REF(HIGH + LOW, 1) / 2
    C = SUM(MAX(0, HIGH - MID), N) / SUM(MAX(0, MID - LOW), N) * 100
    return [C] + [REF(MA(C, M), 1 + int(M / 2.5)) for M in (M1, M2, M3, M4)]


def MASS(N1=9, N2=25, M=6):
    S = SUM(MA(HIGH - LOW, N1) / MA(MA(HIGH - LOW, N1), N1), N2)
    return [S, MA(S, M)]


def PSY(M=12, N=9):
    P = COUNT(CLOSE > REF(CLOSE, 1), N) / N * 100
    return [P, MA(P, M)]


def PCNT():
    return (CLOSE - REF(CLOSE, 1)) / CLOSE * 100


def CYR(N=13, M=5):
    DIVE = 0.01 * EMA_CN(TURNOVER, N) / EMA_CN(VOL, N)
    C = (DIVE / REF(DIVE, 1) - 1) * 100
    return [C, MA(C, M)]
