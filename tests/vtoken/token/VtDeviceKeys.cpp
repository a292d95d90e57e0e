// Private halves of the device keys, for the virtual token only: the
// library holds the public halves (middleware/device/src/KvDevKeys.cpp).
// Made once with the openssl command line (genrsa 2048 and 1024, ecparam
// -name SM2).
#include "VtDeviceKeys.h"

namespace vt {

const char* const kDeviceRsa2048Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQDsbnYqhMEsxNPP\n"
    "AUS4pa1C2mZjQMp5etYtnJOpoEj1sqzVcNQeAYs9oTj4mMd8Rn7Bp8n+45KTqo1s\n"
    "KCfC0fn/pM6RmgSkot/GLOhOGUKuJmOPWSDBzVLpz87kpHJMRJiD3K76RgG98+mB\n"
    "aR30Uynl2aPX0qmGt7eEnzmHhyuocnQ2XqCqjP1mGZRYH97wNhhSb0949uvP/g2L\n"
    "wExLv9ECyXTsiNgj7J/Oji7alUPHRlJtKnGfovkCjMcAJtmcTNOPj4MTdQlthmSt\n"
    "GQ35tGSzAwOexCbnoc5UrbKIsnxopVkF9abf9d1XD03W2KgNc0qpTH63GZohFTE8\n"
    "/KEmJoLrAgMBAAECggEAF2f4Gs15skzqCxw9CWqddHjamgjYAp6+hVVy6OANWQWP\n"
    "RrIczbupZTiIw1OcrBjug41w2eL9p9DCn2p6RTc0YLKYIKH2w7W8IYpglRq7FzKF\n"
    "uLNCIu2Iv8zq1ofRKOvBjYxTZkN3+K4k98LITF/PTgn1xm/8iHG3oVGCCIDBObOq\n"
    "RjxTv//1GjpAqHN1T53Z1m2ppZezO4momYFXYh+qw/G0NfV2+YXbClUSdlTfz+N2\n"
    "hyQ9lQw0HwEWhQhUuOx7U9EIFQwbLTtcF24q7TCah7c6HhecpC6CQd4Ipg/N/ECM\n"
    "fFK5MOMMOR4KdZtFBGS2ZjWmZiZltANYmZg/ChsRwQKBgQD5ZB/UgpQAbcfLopdD\n"
    "ivVlpyr1xEViAJiSbbFX3KCaFrXL72h2VaMUj5upn1D5LEOj3eD3FEfwTfIrUQo9\n"
    "+ktAi7cY16Xn/Dolii0XWFijC5MQSP/OkoBmA1DKFYUWk8BUWwveegLLD774uLCh\n"
    "D0jtGZEQwqNJ//aOKAPzP2Nl5wKBgQDysms6JpBNsVJNLfQFBSrcKtAvR2wPhaeb\n"
    "MJsSmcYBbuYy8gMljgSM0RflDsjxFf0P/uvbZqsqWsBE86e+nx4hrnH8xoi6zOWa\n"
    "4h9Sq6LKetwmQxMm8KBdQUC3C5+Bw+glTdMnRPQh5a+FRRJ1fK1BCWrBI58yXLzq\n"
    "iq3XypXSXQKBgQCOzKwFLPe9/x5GFcVzYV/+YugQbeAkq56xSaogWy6CzLowGdfA\n"
    "2mxU254QVC8zXgslC2lDUROYH6mo7/BjaKwqO1YOHXzcBursj+Ad2/J0+a2tx37i\n"
    "M7TdtMxPyl64fMXGB5QWQdrTlyKMnIRW1L+3M8qCxFBnkO8GmxcX85XgxQKBgQCc\n"
    "8CkMimFoDBFHXT7dfDDx/DFxUUMcanYukWjFx3BV/uuW6A6G22Yv1QoZkcz4sRpa\n"
    "nKLR1ns6wUJxlAnV5zjp2M9XAN7rxJF47V4J7Hkxa+8uQtOAq7tXclmxxC9aD1/v\n"
    "t3qieyFPRiKREFBWbs/uLXO9/xXz0CpNlG3EC/mD9QKBgDeTEfnYuqkF1Fa8Sxri\n"
    "L7GmUzDI7xzwX72p2y1AK1ebK4PNhkMJk4yvCCEsg5wAHf9aMVKG9J5PUT6E++2k\n"
    "0EoVJGOk3rjKbVOIugSCyZqtfeNa4ZBeQMNU59x5PfUuCgXrZo2Rb1OzXlt7Jf4I\n"
    "YK7+VetAk7XYn2IxOHtNgDaD\n"
    "-----END PRIVATE KEY-----\n";

const char* const kDeviceRsa1024Pem[3] = {
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAMg9XoDNEO9lyTBs\n"
    "LY2wlgkkwsXW9nBIRr3xbLEzAzuHI+r+SqeYmT6PSunXJhkyC5FKv2jlGxNMRrv9\n"
    "5/M9vZ/En2AFTf2GhYNx/YbogMAkrujznRJ8C0hP2ugrWJhodkJFOHxHojZ8Lhhx\n"
    "QbTx2ErbIhbIDttCeMWgSUyX6FmDAgMBAAECgYABr8KkAxYpbgoLxl173Ajnes/J\n"
    "Ks5Yk8NExkvMEknsrm63A/1M/BQOWtaesZk4jRtb1e1WzNc1imbuHm1dtx9pvUUg\n"
    "CB+1but+3iaUpdUv8UdwTPR9BP6wwIycd30je+obroxPmfASeB8kJGg0OD87y9BH\n"
    "jWdF5PaZv2vNoIIAAQJBAOs3V8bBe7j9LD+t8pePcO5zq/4t5QGAed5ZQmcRX2+e\n"
    "wKMo2vshFRijxK24niwPbLvIBJkuFuoy+b70exbVCYMCQQDZ7tlJzLZhgfJCVbOp\n"
    "IpK0qc9TrVWaNoSX1KeTTUOdNHJ89oRuDBJ1WB4tHTQ+ni5VHSXO9X+Y+Hssq4VN\n"
    "TnABAkB7thbnhXnyGM4+C9oM1re54oKyZCcPPChcxquDFAMS7Pc6mVFbRdIXrILU\n"
    "L8aZO9+fgBrTCgepU/hA88sNfizLAkEAxhFBZMRsQcSjlExlw+OLKC1pI+jWcxj3\n"
    "ezKntsWzHO5s20wFYisQn5udmW0AbaTAAVVDZoxTEolLEXc16OPQAQJBAJrlg52d\n"
    "mJcxtMOiHkN/yXWmdoxQHUjmuW2oNZTfsH4mrISm0Nngeni915jcu8hM4GT7czeq\n"
    "dTumTSh0OBqgDPM=\n"
    "-----END PRIVATE KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBAN8SST/1T+DWIjvh\n"
    "q35JofMw1JK0tS8ezIc3JLVMxGNCL6Vn/q+evMnhkSNSqmWOFjiwSTEIWgZRNe7h\n"
    "HmjeO12k7wZaWYMIlKGNyBi9/z8AvYbgP/EZobxzxfkCEHYhddWHT2tHAa0nSgtE\n"
    "UMnraE0ml/iHDAlqzLZiUu7zuHpdAgMBAAECgYB/Rd+lLkG09nfx0oAWPcy5BFNE\n"
    "oPX/PINVYpD/IB2sxEaLCRq2+MqeJKS6kp/F8ZucHHimES3MDOnIsYi4LJOReW3e\n"
    "yoMY6yU+JJpYZvNwjyOu0oxtaK6tAtq8MFMw05Ln51zMnsiMjydy9HOxAkTQvr91\n"
    "vIxCcfJPnvLReV8uAQJBAPjyLeY6lJC0uGeTQYXBld4mirZk1SIgu1b7760YOxRM\n"
    "hFzWhzOkimDGSA/IGtUx0DH/Hc20xdB4xMOaDXOcrDkCQQDlZGqGgs962EnqxsV3\n"
    "CXeaun2ZgwmjZwD+EHqF1GcKgb+fpm7lUhqd2NzBsDD2g+ns7X/w3XXJEeESDanh\n"
    "DIdFAkBPs4mKajriUVmwn26c2iuXIhPK7WFnOb+Ay8wiSN2xVAYUiwJiQE2lShYM\n"
    "J26fzwDu4NSz5Spn4iJs1Ud1OjXRAkABkW4o/Tvt2wymTjWLWsU2iY/SPNMUCuA2\n"
    "3GX6BDmwGLL2pGydpLIJ4jGgIVQ0WzJ+LCFzxA/KEBU5yl4e67cBAkEAobxIfUgU\n"
    "OL6BSQoLGVA4IqSwB4P0TCouDDa8acBPrXzopX3EUjdT11WNSibeNYIbzP4RDXkf\n"
    "gk0SX8HbnOmi2w==\n"
    "-----END PRIVATE KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBALlLPeHDGLAtGZJB\n"
    "bopeUnaBvk5tJoFh4zklIW04fFLJ4cWICsEX3OWnkny8lRjd3a3Agb1FVdTn+srH\n"
    "OYL5P2Rg503gt1VIW24RxcQxOZJcMyFcnkK7oYOcXMYi+hQlnUmga7drjJ2oGA9F\n"
    "K2ibhUHsD02w6x7YKrHABu1aGlb1AgMBAAECgYAtaZFrCWO9mfAQdlTfOKrBPJ8l\n"
    "nX64awNDeCQvHo7pw2y/+s2X8X9EEcPHKnjoNUglU274skuM+KXwmM8xmGC+kCSj\n"
    "UB8sE1YDCLW1koTHrShOOeIcNUQTgJsfOQmxxWjBCwEPeRIVEfMQpZn2OQJZzeWR\n"
    "ScX3kub1epA2DN3B6QJBAOtpZ1QW7JHAtszG3qppsRUheyOQaZxzZL6RD/qDMDKn\n"
    "3miKjYI1J7qwqF9uTARi2aRBckZnvc5cS2pXqlxQT3cCQQDJf8ISDcYqwsdbCtiE\n"
    "cpMNwVy+nHZIZFSJFwnUzlCRBpfRPFKlxUXbbGWkw8bTwRt8cTSFdfAFt7KXQmz0\n"
    "nJ/zAkAgIX3R82MMrcIFhytDFTPvT2eQPhi8Gt/oRsJojdlZQKJRoH+aAwlOKOiC\n"
    "RfqoKpnMGoavZ193uA8vD5IYEXoXAkEAu4y2zqcTdGmntQ37Sgx646q+8IwhbHA2\n"
    "XwOamwEN7G7+kDpdkv5zbzENyraPMjnjo4ibIj4MEsZQ7IlfcK74EQJAS1kq65VG\n"
    "mPACGvRrNvjRvakM/mtpKWNAwCBDwoft1GXoADKOAbIFeCBLzQVa0sIfy4SfZlvo\n"
    "WVrlps3wkRHAyA==\n"
    "-----END PRIVATE KEY-----\n",
};

const char* const kDeviceSm2Pem[3] = {
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqBHM9VAYItBG0wawIBAQQgA+FxtBzhLw9QIPsu\n"
    "AvL1xFBxTHDhs126cBcZu0kKl8ChRANCAAQb0dcoksLqU1f7w9p8CWZ/5pwAY5xB\n"
    "oogFfJdAX/PNm8ZZzvXfYGnZquOZXMbcgMNGmsXGXoF91vWEnta49EuB\n"
    "-----END PRIVATE KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqBHM9VAYItBG0wawIBAQQgf0IEgykBxF+HeYSx\n"
    "23aF9NJxp+mUQdV0rGWAcpxooA+hRANCAAQq+bAjOZsoReDhL8id/a1Gt1cJNZpv\n"
    "kcxpcdZ+sjCi9yp7XBnq93rno5D0bnrAmlyFrYo4ZE3S5FEwfgXCZQKd\n"
    "-----END PRIVATE KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqBHM9VAYItBG0wawIBAQQgO9Y1byRrd2ISH3Dp\n"
    "6apyDrqFprCQxef1Ejs56wGp4MihRANCAARuz2jJ7caT2BFbRxDzQ8nGrMZBlCpt\n"
    "v++KY+dXFR0fs0JidJE4KrP+evhym8U6UaP/K1ldCSRoAPFyF5wiWlKF\n"
    "-----END PRIVATE KEY-----\n",
};

// The remote authority (openssl genpkey -algorithm SM2).
const char* const kRemoteAuthoritySm2Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqBHM9VAYItBG0wawIBAQQgWTcsdYCAKV1MXo1/\n"
    "zw1xfZdenQOiumQlhvIF8pVfo6OhRANCAASdOuCYwj4kWs/CXLJyyeGUoANQImNI\n"
    "qd7IFmQ9DzDSN4HvTcEbyeIT+1sTcODA1hBDzdc2eO9wDmZgsPPjXscu\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace vt
